/*
 * Moves hand the open descriptor or handle to the new object and leave -1 in the old one, so each
 * handle is closed by exactly one destructor.
 */
#include "host/runtime/checked_file.h"

#include <utility>

namespace khv::runtime {

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_), owner_(other.owner_),
      use_path_(std::move(other.use_path_)) {}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    // gone takes this object's previous handle and closes it at scope end.
    CheckedFile gone(std::move(*this));
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    owner_ = other.owner_;
    use_path_ = std::move(other.use_path_);
  }
  return *this;
}

}  // namespace khv::runtime
