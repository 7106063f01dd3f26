// The installed database is tens of megabytes: its digest is read once per version of the file
// and remembered, in the process and in a small file of the runtime folder, so a monitor start
// does not hash it again. A version is the file's device, inode, size, and modification and
// change times. A file changed in the last seconds is not remembered: a second change within
// the same tick of the file system's clock would leave those times as they were.
#pragma once

#include <filesystem>

#include "host/runtime/checked_file.h"
#include "host/runtime/sha256.h"

namespace khv::runtime {

// True when the content of `file` has `expected` as its SHA-256: as remembered for this version
// of it, or read now (and then remembered). `memo` is the file kept between processes, in a
// private folder; empty, only this process remembers. Windows reads the digest every time.
bool hasDigest(const CheckedFile& file, const Digest& expected, const std::filesystem::path& memo);

// Tests only: forget what this process remembered.
void forgetDigests();

}  // namespace khv::runtime
