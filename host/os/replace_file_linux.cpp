#include "host/os/replace_file_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace khv::os {

Replaced replaceFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // A name of this writer's own: two processes, or two threads, never share one.
  static std::atomic<unsigned> writes{0};
  std::filesystem::path part = target;
  part += "." + std::to_string(::getpid()) + "." + std::to_string(writes++) + ".part";
  ::unlink(part.c_str());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Replaced::CannotCreate;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(part.c_str(), target.c_str()) != 0) {
    ::unlink(part.c_str());
    return Replaced::CannotWrite;
  }
  return Replaced::Done;
}

}  // namespace khv::os
