#include "host/runtime/checked_file.h"

#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace khv::runtime {

#ifdef _WIN32

std::optional<CheckedFile> CheckedFile::open(const std::filesystem::path& path, std::string* why, bool) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (why) *why = "cannot open " + path.string();
    return std::nullopt;
  }
  CheckedFile file;
  file.size_ = size;
  file.use_path_ = path;
  return file;
}

std::optional<Digest> CheckedFile::sha256() const { return sha256File(use_path_); }

CheckedFile::~CheckedFile() = default;

#else

std::optional<CheckedFile> CheckedFile::open(const std::filesystem::path& path, std::string* why, bool otherNames) {
  auto refuse = [&](const std::string& reason) -> std::optional<CheckedFile> {
    if (why) *why = path.string() + ": " + reason;
    return std::nullopt;
  };
  // O_NONBLOCK: a fifo planted under the name must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refuse(errno == ELOOP ? "is a link" : std::strerror(errno));
  CheckedFile file;
  file.fd_ = fd;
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
    const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(done));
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
  if (fd_ >= 0) ::close(fd_);
}

#endif

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), owner_(other.owner_),
      use_path_(std::move(other.use_path_)) {}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    CheckedFile gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    owner_ = other.owner_;
    use_path_ = std::move(other.use_path_);
  }
  return *this;
}

}  // namespace khv::runtime
