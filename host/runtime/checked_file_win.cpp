/*
 * Opens the file with a share mode that lets others only read, without following a reparse point.
 * It refuses links, folders and extra hard links, and in an elevated process anything
 * adminOnlyProblem objects to. sha256 reads the pinned handle at explicit offsets, and the path
 * stays the original one because the handle keeps the file from being replaced.
 */
#include "host/runtime/checked_file.h"

#include <utility>
#include <vector>

#include "host/os/privileges.h"
#include "host/runtime/admin_only_win.h"

namespace khv::runtime {

std::optional<CheckedFile> CheckedFile::open(const std::filesystem::path& path, std::string* why, bool otherNames) {
  auto refuse = [&](const std::string& reason) -> std::optional<CheckedFile> {
    if (why) *why = path.string() + ": " + reason;
    return std::nullopt;
  };
  // Others may read it too, but nobody may write, rename or delete it while we hold it; a
  // link or junction is opened as itself, never followed.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return refuse(code == ERROR_SHARING_VIOLATION ? "in use for writing by another program"
                                                  : "cannot open (code=" + std::to_string(code) + ")");
  }
  // The handle is stored before the checks, so each refusal below closes it when file is
  // destroyed.
  CheckedFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return refuse("cannot examine");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse("is a link");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refuse("not a regular file");
  // nNumberOfLinks counts hard links; more than one is refused unless otherNames allows it.
  if (info.nNumberOfLinks != 1 && !otherNames) return refuse("has more than one name");
  // Loaded with administrator rights: only what no unelevated process could have changed.
  if (isProcessAdmin())
    if (const std::string problem = win::adminOnlyProblem(handle); !problem.empty()) return refuse(problem);
  // The two 32-bit halves make the size: high 1 and low 0 give 4,294,967,296 bytes.
  file.size_ = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  file.use_path_ = path;
  return file;
}

std::optional<Digest> CheckedFile::sha256() const {
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  Sha256 s;
  std::vector<char> chunk(1 << 16);
  std::uint64_t done = 0;
  for (;;) {
    OVERLAPPED at{};
    // The 64-bit offset is split the same way, low half in Offset and high half in OffsetHigh.
    at.Offset = DWORD(done & 0xffffffffu);
    at.OffsetHigh = DWORD(done >> 32);
    DWORD n = 0;
    if (!ReadFile(handle, chunk.data(), DWORD(chunk.size()), &n, &at)) {
      // Reading at or past the end can fail with this code instead of returning 0 bytes; both
      // cases end the loop.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (n == 0) break;
    s.update(chunk.data(), n);
    done += n;
  }
  if (done != size_) return std::nullopt;
  return s.finish();
}

CheckedFile::~CheckedFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
}  // namespace khv::runtime
