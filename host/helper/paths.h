// Where the packet helper and its socket are. Both sides derive every path from fixed
// folders and a uid, never from the environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace khv::helper {

inline constexpr const char* kDefaultBase = "/run/keelhaven-packet-helper";
// The helper's runtime files (the packet library, the tens of megabytes of the database) stay
// on disk, not in /run's memory.
inline constexpr const char* kDefaultCache = "/var/cache/keelhaven-packet-helper";
inline constexpr const char* kProgramName = "keelhaven-packet-helper";

// base/<uid>: the folder only that user (and root) may enter; the socket inside it.
std::filesystem::path peerFolder(const std::filesystem::path& base, uid_t uid);
std::filesystem::path socketPath(const std::filesystem::path& base, uid_t uid);

// The helper beside the running executable, else in <its folder>/../lib/keelhaven/.
std::optional<std::filesystem::path> findPacketHelper();

}  // namespace khv::helper
