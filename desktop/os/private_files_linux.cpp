/*
 * Linux side of private storage. The folder choice prefers the user's own runtime folder and falls
 * back to the cache folder, and the ownership and mode checks are left to the base helpers. Reads
 * go through a descriptor that base opened and checked, so the size and the content come from the
 * same file. Writes make a new file beside the target and rename it into place.
 */
#include "os/private_files.h"

#include "base/private_files_linux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace khv::os {

QString privateFolderPath() {
  if (const std::string runtime = base::ownRuntimeFolder(); !runtime.empty())
    return QFile::decodeName(QByteArray::fromStdString(runtime)) + QStringLiteral("/Keelhaven");
  const std::string cache = base::userCacheFolder();
  if (cache.empty()) return {};
  return QFile::decodeName(QByteArray::fromStdString(cache)) + QStringLiteral("/Keelhaven/private");
}

bool ensurePrivateFolder(const QString& folder) {
  if (folder.isEmpty()) return false;
  const std::string path = QFile::encodeName(folder).toStdString();
  // A folder of ours made with wider modes is narrowed; the folder itself, never a link's target.
  const base::Opened made = base::makePrivateFolder(path, {}, true);
  // Only a creation failure with ENOENT, a missing parent, leads to making the parents and one
  // retry; any other outcome, success or refusal, is final.
  if (made.refusal() != base::Refusal::cannot_create || made.error() != ENOENT) return bool(made);
  QDir().mkpath(QFileInfo(folder).absolutePath());
  return bool(base::makePrivateFolder(path, {}, true));
}

std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxBytes) {
  const base::Opened file = base::openPrivateFile(QFile::encodeName(path).toStdString());
  // The size comes from the open descriptor's status, so the limit applies to the file actually
  // read.
  if (!file || file.status().st_size > maxBytes) return std::nullopt;
  QByteArray content(static_cast<qsizetype>(file.status().st_size), '\0');
  qsizetype got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(file.fd(), content.data() + got, static_cast<size_t>(content.size() - got));
    // End of file or an error stops the loop; a short total then fails at the check below, as
    // happens with a file that shrank after its size was read.
    if (n <= 0) break;
    got += n;
  }
  if (got != content.size()) return std::nullopt;
  return content;
}

bool writePrivateFile(const QString& path, const QByteArray& content) {
  // A new file beside it, private from its creation, then renamed over whatever was there.
  const QByteArray target = QFile::encodeName(path);
  // mkostemp replaces the six Xs with a unique suffix and creates the file exclusively, so an
  // existing file or link of that name is never opened.
  QByteArray temp = target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Mode 0600 is set on the descriptor before any content is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  qsizetype put = 0;
  while (ok && put < content.size()) {
    const ssize_t n = ::write(fd, content.constData() + put, static_cast<size_t>(content.size() - put));
    if (n <= 0) ok = false;
    else put += n;
  }
  // fsync before rename, so the renamed file holds the content; close and the cleanup below still
  // run after any earlier failure.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.constData(), target.constData()) == 0) return true;
  ::unlink(temp.constData());
  return false;
}

}  // namespace khv::os
