#include <system_error>

#include "host/os/privileges.h"
#include "host/runtime/admin_only_win.h"
#include "host/runtime/runtime_folder.h"

namespace khv::runtime {
namespace {

// The folder itself, never what a junction in its place points to.
std::string folderProblem(const std::filesystem::path& dir) {
  HANDLE handle = CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "cannot open";
  BY_HANDLE_FILE_INFORMATION info{};
  std::string problem;
  if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    problem = "not a folder";
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    problem = "is a link";
  else
    problem = win::adminOnlyProblem(handle);
  CloseHandle(handle);
  return problem;
}

}  // namespace

// Unelevated, the per-user profile's permissions keep the folder the user's own. Elevated,
// the packet library and driver are loaded and installed from it with administrator rights:
// each folder below the base is made for Administrators and SYSTEM alone, and one that
// anybody else could change is refused.
FolderOutcome makeRuntimeFolder(const std::filesystem::path& base, const std::filesystem::path& sub) {
  const std::filesystem::path dir = base / sub;
  std::error_code ec;
  if (!isProcessAdmin()) {
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) return {FolderOutcome::Result::CannotCreate, dir};
    return {};
  }
  std::filesystem::create_directories(base, ec);
  if (!std::filesystem::is_directory(base, ec)) return {FolderOutcome::Result::CannotCreate, base};
  const auto own = win::adminOnlyDescriptor(true);
  if (!own) return {FolderOutcome::Result::CannotCreate, dir};
  std::filesystem::path at = base;
  for (const auto& part : sub) {
    at /= part;
    if (!CreateDirectoryW(at.c_str(), &own->attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
      return {FolderOutcome::Result::CannotCreate, at};
    if (!folderProblem(at).empty()) return {FolderOutcome::Result::NotPrivate, at};
  }
  return {};
}

}  // namespace khv::runtime
