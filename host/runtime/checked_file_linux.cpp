/*
 * Opens through openPrivateFile with the rules built in open, and turns each refusal into a
 * reason. A kept file holds the descriptor, its size and owner uid, and a /proc path naming that
 * descriptor. sha256 reads the descriptor by offset.
 */
#include "host/runtime/checked_file.h"

#include <vector>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/private_files_linux.h"

namespace khv::runtime {

std::optional<CheckedFile> CheckedFile::open(const std::filesystem::path& path, std::string* why, bool otherNames) {
  auto refuse = [&](const std::string& reason) -> std::optional<CheckedFile> {
    if (why) *why = path.string() + ": " + reason;
    return std::nullopt;
  };
  // Root's files are as safe as our own; nobody else may change what we load, and a second
  // name would let whoever can reach it do just that.
  const base::Privacy privacy{.root_may_own = true, .refused_modes = 022, .one_name = !otherNames};
  base::Opened opened = base::openPrivateFile(path.string(), privacy);
  switch (opened.refusal()) {
    case base::Refusal::none: break;
    case base::Refusal::link: return refuse("is a link");
    case base::Refusal::not_file: return refuse("not a regular file");
    case base::Refusal::more_names: return refuse("has more than one name");
    case base::Refusal::wrong_owner: return refuse("owned by another user");
    case base::Refusal::open_modes: return refuse("writable by others");
    // Any other failure reports the errno text.
    default: return refuse(std::strerror(opened.error()));
  }
  CheckedFile file;
  file.size_ = static_cast<std::uint64_t>(opened.status().st_size);
  file.owner_ = static_cast<std::uint32_t>(opened.status().st_uid);
  file.handle_ = opened.release();
  // With descriptor 7, for example, the path is "/proc/self/fd/7".
  file.use_path_ = "/proc/self/fd/" + std::to_string(file.handle_);
  return file;
}

std::optional<Digest> CheckedFile::sha256() const {
  Sha256 s;
  std::vector<char> chunk(1 << 16);
  std::uint64_t done = 0;
  for (;;) {
    // pread takes its offset from done and leaves the descriptor's own position alone.
    const ssize_t n = ::pread(static_cast<int>(handle_), chunk.data(), chunk.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    s.update(chunk.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  // A short or long read, such as from a file that changed size since open, gives no digest.
  if (done != size_) return std::nullopt;
  return s.finish();
}

CheckedFile::~CheckedFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace khv::runtime
