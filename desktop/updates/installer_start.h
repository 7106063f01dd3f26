#pragma once
// Windows: the checked installer's last steps, Qt-free so the cross build tests them under wine.
#include "host/runtime/sha256.h"

#include <string>
#include <vector>

namespace khv::updates {

// Writes `bytes` as the file `path` (in the user's own folder; an earlier file is replaced),
// opened for nobody else; then holds it open so nobody can write, rename or delete it, reads it
// back through that handle and checks its digest against `expected`, starts it directly with
// `arguments`, and lets go once the process exists. "" on success, else the failure's text.
std::string startCheckedInstaller(const std::wstring& path, const std::string& bytes, const runtime::Digest& expected,
                                  const std::vector<std::wstring>& arguments);

}  // namespace khv::updates
