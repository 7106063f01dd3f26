/*
 * Windows side of private storage, under LOCALAPPDATA. The folder is created with a list for this
 * user, SYSTEM and Administrators, then reopened without following reparse points, so its type,
 * owner and list are judged on the object itself. Reads check type, size and access list on the
 * same handle they then read from. Writes create a new own-only file and move it over the target.
 */
#include "os/private_files.h"
#include "os/win_security.h"

#include <QDir>
#include <QFileInfo>

namespace khv::os {

QString privateFolderPath() {
  const QString base = qEnvironmentVariable("LOCALAPPDATA");
  if (base.isEmpty()) return {};
  return QDir::fromNativeSeparators(base) + QStringLiteral("/Keelhaven");
}

bool ensurePrivateFolder(const QString& folder) {
  if (folder.isEmpty()) return false;
  QDir().mkpath(QFileInfo(folder).absolutePath());
  // The creation result is not used: when the folder already exists this fails, and the checks
  // below judge whatever is there, new or old.
  if (auto own = win::ownDescriptor(true)) CreateDirectoryW(win::widePath(folder).c_str(), &own->attributes);
  // The folder itself, never what a junction in its place points to.
  HANDLE dir = CreateFileW(win::widePath(folder).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // With folder true, handleIsOurs also accepts Administrators as the owner.
  const bool ok = GetFileInformationByHandle(dir, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && win::handleIsOurs(dir, true);
  CloseHandle(dir);
  return ok;
}

std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxBytes) {
  HANDLE file = CreateFileW(win::widePath(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<QByteArray> out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      info.nFileSizeHigh == 0 && qint64(info.nFileSizeLow) <= maxBytes && win::handleIsOurs(file, false)) {
    QByteArray content(qsizetype(info.nFileSizeLow), '\0');
    DWORD got = 0;
    // An empty file skips ReadFile and comes back as an empty array; otherwise a single ReadFile
    // must return every byte.
    if (content.isEmpty() || (ReadFile(file, content.data(), DWORD(content.size()), &got, nullptr) &&
                              got == DWORD(content.size())))
      out = std::move(content);
  }
  CloseHandle(file);
  return out;
}

bool writePrivateFile(const QString& path, const QByteArray& content) {
  auto own = win::ownDescriptor(false);
  if (!own) return false;
  const std::wstring target = win::widePath(path);
  // The temporary name adds the process id, e.g. session.json.1234.new; CREATE_NEW refuses a file
  // left at that name, so the write then fails instead of reusing it.
  const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &own->attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  bool ok = content.isEmpty() || (WriteFile(file, content.constData(), DWORD(content.size()), &put, nullptr) &&
                                  put == DWORD(content.size()));
  // Flushed before closing, so the move puts in place a file whose content has reached the disk.
  ok = FlushFileBuffers(file) && ok;
  CloseHandle(file);
  // Replaces a link at the target itself, never what it points to.
  if (ok && MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  DeleteFileW(temp.c_str());
  return false;
}

}  // namespace khv::os
