/*
 * Builds the per-user folder base/<uid> and the socket path inside it, and finds the helper
 * program next to the running executable, read from /proc/self/exe, or in ../lib/keelhaven beside
 * that folder.
 */
#include "host/helper/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

namespace khv::helper {

std::filesystem::path peerFolder(const std::filesystem::path& base, uid_t uid) {
  return base / std::to_string(uid);
}

std::filesystem::path socketPath(const std::filesystem::path& base, uid_t uid) {
  return peerFolder(base, uid) / "socket";
}

std::optional<std::filesystem::path> findPacketHelper() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink writes no terminator and truncates silently, so a result that fills the whole buffer
  // may be cut short and counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  const std::filesystem::path dir = std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n))).parent_path();
  for (const auto& candidate : {dir / kProgramName, dir / ".." / "lib" / "keelhaven" / kProgramName}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace khv::helper
