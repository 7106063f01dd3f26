/*
 * Runs the service tool's "qc" query for the packet-driver service, reads the BINARY_PATH_NAME
 * value from its output, and stops and then deletes the service when that path is not below the
 * runtime folder. Both the folder and the reported path are first put in one form, with
 * backslashes and ASCII lower case, and then compared by whole components. On non-Windows builds
 * with no service tool, the check removes leftover firewall rules instead.
 */
#include "host/runtime/driver_service.h"

#include <chrono>
#include <string_view>

#include "host/os/child_process.h"
#include "host/os/environment.h"
#include "host/runtime/runtime_files.h"

#ifndef _WIN32
#include "host/divert/leftover_rules.h"
#endif

namespace khv {
namespace {

using std::chrono::milliseconds;

// Only A to Z are folded; the bytes of multi-byte UTF-8 characters pass unchanged, so non-ASCII
// letters still compare case-sensitively.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Puts the runtime folder in the same form that normalizeServicePath gives the tool's path, so the
// two compare byte for byte; runtimeDir may create the folder on this call.
std::string expectedPrefix() {
  const auto u8 = runtimeDir().u8string();
  std::string prefix(u8.begin(), u8.end());
  for (char& c : prefix)
    if (c == '/') c = '\\';
  return lowerAscii(prefix);
}

// Strips spaces, tabs and double quotes from both ends, so "C:\b.sys" in quotes loses them, and a
// value of only quotes and blanks becomes empty.
std::string trimValue(const std::string& s) {
  const char* set = " \t\"";
  const auto first = s.find_first_not_of(set);
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    } else if (c != '\r') {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string normalizeServicePath(const std::string& path) {
  std::string s = path.size() >= 4 && path.compare(0, 4, "\\??\\") == 0 ? path.substr(4) : path;
  for (char& c : s)
    if (c == '/') c = '\\';
  return lowerAscii(std::move(s));
}

// Trailing separators on the folder are ignored, and the path must go on past the separator with a
// non-separator character, so a folder followed only by backslashes does not count as inside it.
bool isInsideFolder(const std::string& path, const std::string& folder) {
  std::string_view dir = folder;
  while (!dir.empty() && dir.back() == '\\') dir.remove_suffix(1);
  // The folder's own text, then a separator, then a name.
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '\\' && path.find_first_not_of('\\', dir.size()) != std::string::npos;
}

std::optional<std::string> queryDriverServicePath() {
  const auto tool = os::current<os::Environment>().serviceControlTool();
  if (!tool) return std::nullopt;
  const auto output = os::current<os::ChildProcesses>().runCaptured(
      *tool, {"qc", kDriverServiceName}, milliseconds(5000));
  if (!output) return std::nullopt;
  return parseServicePath(*output);
}

std::optional<std::string> parseServicePath(const std::string& tool_output) {
  for (const std::string& line : splitLines(tool_output)) {
    // A shorter line cannot hold the 16-character keyword, so it is skipped before searching.
    if (line.size() < 16) continue;
    const auto word = line.find("BINARY_PATH_NAME");
    if (word == std::string::npos) continue;
    // The colon is searched from the keyword onward, so colons earlier on the line, as in "[SC]
    // ...:", are not taken.
    const auto colon = line.find(':', word);
    if (colon == std::string::npos) continue;
    std::string value = trimValue(line.substr(colon + 1));
    // An empty value does not end the search; a later BINARY_PATH_NAME line may still give one.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

void checkDriverService() {
#ifndef _WIN32
  // Without a service tool (Linux) there is no driver service; what a crashed run leaves
  // behind there is its firewall rules.
  if (!os::current<os::Environment>().serviceControlTool()) {
    divert::removeLeftoverRules();
    return;
  }
#endif
  const std::string prefix = expectedPrefix();
  const auto path = queryDriverServicePath();
  // With no answer from the tool (not startable, or no path line), the service is left alone.
  if (!path) return;
  if (isInsideFolder(normalizeServicePath(*path), prefix)) return;
  const auto tool = os::current<os::Environment>().serviceControlTool();
  if (!tool) return;
  auto& children = os::current<os::ChildProcesses>();
  // Stop is issued before delete, each with a 3000 ms wait; neither result is checked.
  children.run(*tool, {"stop", kDriverServiceName}, milliseconds(3000));
  children.run(*tool, {"delete", kDriverServiceName}, milliseconds(3000));
}

}  // namespace khv
