#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/runtime/runtime_folder.h"

namespace khv::runtime {

FolderOutcome makeRuntimeFolder(const std::filesystem::path& base, const std::filesystem::path& sub) {
  using Result = FolderOutcome::Result;
  std::vector<std::filesystem::path> ours;
  std::filesystem::path at;
  // A folder that already exists is not made again; base's existing folders belong to the
  // system or the user (the temporary folder is shared by design) and are not judged.
  auto make = [&](const std::filesystem::path& part, bool always_ours) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      ours.push_back(at);
      return true;
    }
    if (errno != EEXIST) return false;
    if (always_ours) ours.push_back(at);
    return true;
  };
  for (const auto& part : base)
    if (!make(part, false)) return {Result::CannotCreate, at};
  for (const auto& part : sub)
    if (!make(part, true)) return {Result::CannotCreate, at};
  const uid_t me = ::geteuid();
  for (const auto& folder : ours) {
    struct stat st {};
    // lstat: a link planted under our name is refused, not followed.
    if (::lstat(folder.c_str(), &st) != 0) return {Result::CannotCreate, folder};
    // Root's folders are as safe as our own (the packet helper reads root's after its set-up).
    if (!S_ISDIR(st.st_mode) || (st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return {Result::NotPrivate, folder};
  }
  return {};
}

}  // namespace khv::runtime
