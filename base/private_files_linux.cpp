/*
 * Opens a name without following a last link and judges the descriptor it got, so the checks and
 * any later use reach one object. Every opener passes its open result to Judging::judge, which
 * turns a failed open into a refusal with errno, or fstats the descriptor and keeps the first
 * failed check. Opened holds the descriptor, refusal, errno and stat, and closes the descriptor
 * unless it was released.
 */
#include "base/private_files_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace khv::base {

// Leaves -1 behind so that only the new object closes the descriptor.
Opened::Opened(Opened&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), refusal_(other.refusal_), error_(other.error_), status_(other.status_) {}

Opened::~Opened() {
  if (fd_ >= 0) ::close(fd_);
}

int Opened::release() { return std::exchange(fd_, -1); }

struct Judging {
  static Opened refused(Refusal why, int error = 0) {
    Opened out;
    out.refusal_ = why;
    out.error_ = error;
    return out;
  }

  // Takes `fd` (or a failed open's -1 with errno still set) and judges what it reaches.
  static Opened judge(int fd, bool folder, const Privacy& privacy) {
    // ELOOP is what O_NOFOLLOW gives when the last component is a link.
    if (fd < 0) return refused(errno == ELOOP ? Refusal::link : Refusal::cannot_open, errno);
    Opened out;
    out.fd_ = fd;
    if (::fstat(fd, &out.status_) != 0) {
      out.refusal_ = Refusal::cannot_open;
      out.error_ = errno;
      return out;
    }
    const struct stat& st = out.status_;
    // Only the first failed check is kept, so a group-readable folder of another user reports
    // wrong_owner. A refused result still holds its descriptor.
    if (S_ISLNK(st.st_mode)) out.refusal_ = Refusal::link;
    else if (folder && !S_ISDIR(st.st_mode)) out.refusal_ = Refusal::not_folder;
    else if (!folder && !S_ISREG(st.st_mode)) out.refusal_ = Refusal::not_file;
    else if (!folder && privacy.one_name && st.st_nlink != 1) out.refusal_ = Refusal::more_names;
    else if (st.st_uid != ::geteuid() && !(privacy.root_may_own && st.st_uid == 0)) out.refusal_ = Refusal::wrong_owner;
    else if ((st.st_mode & privacy.refused_modes & 077) != 0) out.refusal_ = Refusal::open_modes;
    return out;
  }
};

Opened openPrivateFolder(const std::string& path, const Privacy& privacy) {
  // O_PATH with O_NOFOLLOW opens a link itself, so fstat tells a link from a file.
  return Judging::judge(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true, privacy);
}

Opened makePrivateFolder(const std::string& path, const Privacy& privacy, bool narrow) {
  // The errno is kept but not acted on yet: EEXIST is normal for an existing folder, and the
  // judging below decides.
  const int made = ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
  Opened folder = openPrivateFolder(path, privacy);
  // A failed mkdir wins only when the name is still missing, for example under a missing parent.
  if (folder.refusal() == Refusal::cannot_open && folder.error() == ENOENT && made != 0)
    return Judging::refused(Refusal::cannot_create, made);
  if (narrow && folder.refusal() == Refusal::open_modes && folder.status().st_uid == ::geteuid()) {
    // Reopened through the checked descriptor: the same folder, whatever its name now reaches.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      const bool narrowed = ::fchmod(fd, 0700) == 0;
      ::close(fd);
      // Judged again on the same descriptor, so the returned stat shows 0700; a failed fchmod
      // leaves the first refusal.
      if (narrowed) return Judging::judge(folder.release(), true, privacy);
    }
  }
  return folder;
}

Opened openPrivateFile(const std::string& path, const Privacy& privacy) {
  return Judging::judge(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), false,
                        privacy);
}

std::string ownRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/' || !openPrivateFolder(runtime)) return {};
  return runtime;
}

std::string userCacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.cache";
  return {};
}

}  // namespace khv::base
