// Making the runtime folder. The packet library is loaded from it with packet rights, so on
// Linux nobody but the effective user may be able to change what lies there.
#pragma once

#include <filesystem>

namespace khv::runtime {

struct FolderOutcome {
  enum class Result { Ok, CannotCreate, NotPrivate } result = Result::Ok;
  std::filesystem::path culprit;  // the folder that could not be made, or is not private
};

// Creates base/sub with every missing folder. On Linux the folders are made for the
// effective user only; each folder of sub, and each of base that this call made, must be a
// real folder owned by the effective user (or root) and not writable by group or others.
FolderOutcome makeRuntimeFolder(const std::filesystem::path& base, const std::filesystem::path& sub);

}  // namespace khv::runtime
