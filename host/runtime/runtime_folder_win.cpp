#include <system_error>

#include "host/runtime/runtime_folder.h"

namespace khv::runtime {

// The per-user profile's permissions keep the folder the user's own.
FolderOutcome makeRuntimeFolder(const std::filesystem::path& base, const std::filesystem::path& sub) {
  const std::filesystem::path dir = base / sub;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return {FolderOutcome::Result::CannotCreate, dir};
  return {};
}

}  // namespace khv::runtime
