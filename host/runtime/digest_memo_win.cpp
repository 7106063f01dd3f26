#include "host/runtime/digest_memo.h"

namespace khv::runtime {

// Windows carries the database inside the program and judges the copy it writes by size.
bool hasDigest(const CheckedFile& file, const Digest& expected, const std::filesystem::path&) {
  return file.sha256() == expected;
}

void forgetDigests() {}

}  // namespace khv::runtime
