#include "host/runtime/checked_file.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace khv::runtime {

std::optional<CheckedFile> CheckedFile::open(const std::filesystem::path& path, std::string* why, bool otherNames) {
  auto refuse = [&](const std::string& reason) -> std::optional<CheckedFile> {
    if (why) *why = path.string() + ": " + reason;
    return std::nullopt;
  };
  // O_NONBLOCK: a fifo planted under the name must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refuse(errno == ELOOP ? "is a link" : std::strerror(errno));
  CheckedFile file;
  file.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // A second name would let whoever can reach it change what we load.
  if (st.st_nlink != 1 && !otherNames) return refuse("has more than one name");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by others");
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.owner_ = static_cast<std::uint32_t>(st.st_uid);
  file.use_path_ = "/proc/self/fd/" + std::to_string(fd);
  return file;
}

std::optional<Digest> CheckedFile::sha256() const {
  Sha256 s;
  std::vector<char> chunk(1 << 16);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), chunk.data(), chunk.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    s.update(chunk.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  if (done != size_) return std::nullopt;
  return s.finish();
}

CheckedFile::~CheckedFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace khv::runtime
