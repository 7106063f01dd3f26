#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/private_files_linux.h"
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
  // Root's folders are as safe as our own (the packet helper reads root's after its set-up);
  // a link planted under our name is refused, not followed.
  const khv::base::Privacy privacy{.root_may_own = true, .refused_modes = 022, .one_name = false};
  for (const auto& folder : ours) {
    const khv::base::Opened opened = khv::base::openPrivateFolder(folder.string(), privacy);
    if (opened.refusal() == khv::base::Refusal::cannot_open) return {Result::CannotCreate, folder};
    if (!opened) return {Result::NotPrivate, folder};
  }
  return {};
}

}  // namespace khv::runtime
