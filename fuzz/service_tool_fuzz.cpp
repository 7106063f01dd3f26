// The service tool's "qc" output as the driver service check reads it: the binary path it
// finds, that path normalized, and the runtime-folder test on the result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/runtime/driver_service.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "service_tool_fuzz: %s: \"%s\"\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : khv::splitLines(output))
    if (line.find_first_of("\r\n") != std::string::npos) fail("line break inside a line", line);

  const auto path = khv::parseServicePath(output);
  if (!path) return 0;
  if (path->empty() || path->find_first_of("\r\n") != std::string::npos) fail("not one line of text", *path);
  const char* trimmed = " \t\"";
  if (std::string(trimmed).find(path->front()) != std::string::npos ||
      std::string(trimmed).find(path->back()) != std::string::npos)
    fail("untrimmed path", *path);

  const std::string normalized = khv::normalizeServicePath(*path);
  for (char c : normalized)
    if (c == '/' || (c >= 'A' && c <= 'Z')) fail("not normalized", normalized);
  // A folder is never inside itself, and what is inside a folder is inside its parent too
  // (unless the parent is nothing but separators, which names no folder).
  if (khv::isInsideFolder(normalized, normalized)) fail("inside itself", normalized);
  const auto cut = normalized.rfind('\\');
  if (cut != std::string::npos && cut > 0) {
    const std::string parent = normalized.substr(0, cut);
    const auto above = parent.rfind('\\');
    if (above == std::string::npos) return 0;
    const std::string grandparent = parent.substr(0, above);
    if (khv::isInsideFolder(normalized, parent) && grandparent.find_first_not_of('\\') != std::string::npos &&
        !khv::isInsideFolder(normalized, grandparent))
      fail("inside a folder but not its parent", normalized);
  }
  return 0;
}
