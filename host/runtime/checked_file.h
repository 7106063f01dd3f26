// A runtime file opened so that what is checked is what gets used: the packet library and
// the database are judged on an open descriptor, hashed from it and loaded through it, so
// nobody can swap the file or a folder on its path between the check and the load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/runtime/sha256.h"

namespace khv::runtime {

class CheckedFile {
 public:
  // Opens without following a link and keeps the file only when it is a regular file with
  // one link, owned by the effective user or root, and writable by nobody else. Nothing,
  // with the reason in `why`, otherwise. On Windows the handle shares reading only, so
  // nobody can write, rename or delete the file while this object lives, and an elevated
  // process takes only files that Administrators or SYSTEM own and nobody else may change.
  // `otherNames` lets a file with more than one link through: a build tree's database,
  // checked against its digest, shared by hard link between trees.
  static std::optional<CheckedFile> open(const std::filesystem::path& path, std::string* why = nullptr,
                                         bool otherNames = false);

  CheckedFile(CheckedFile&& other) noexcept;
  CheckedFile& operator=(CheckedFile&& other) noexcept;
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile();

  std::uint64_t size() const { return size_; }
  // The file's owner (a uid); 0 on Windows.
  std::uint32_t owner() const { return owner_; }
  // A name that reaches exactly this open file ("/proc/self/fd/N" on Linux; on Windows its
  // path, which the handle pins), for calls that take a path (the dynamic loader, the
  // database reader). Valid while this object lives.
  const std::filesystem::path& path() const { return use_path_; }
  // The content's digest, read from the descriptor; nothing when it cannot be read whole.
  std::optional<Digest> sha256() const;

 private:
  CheckedFile() = default;
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  std::uint64_t size_ = 0;
  std::uint32_t owner_ = 0;
  std::filesystem::path use_path_;
};

}  // namespace khv::runtime
