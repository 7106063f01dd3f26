/*
 * Builds one-shot digests on the incremental Sha256: a memory buffer in a single update, or a file
 * read in 64 KiB chunks.
 */
#include "host/runtime/sha256.h"

#include <fstream>
#include <vector>

namespace khv::runtime {

Digest sha256(const void* data, std::size_t size) {
  Sha256 s;
  s.update(data, size);
  return s.finish();
}

std::optional<Digest> sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 s;
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0) s.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  // A read error ends the loop without eof set, so a partly read file gives nothing.
  if (!in.eof()) return std::nullopt;
  return s.finish();
}

}  // namespace khv::runtime
