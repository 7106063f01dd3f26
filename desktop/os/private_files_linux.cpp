#include "os/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace khv::os {
namespace {

bool ownPrivateDir(const QByteArray& path) {
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString privateFolderPath() {
  // XDG_RUNTIME_DIR only when it is really ours: Qt's own fallback, /tmp/runtime-<user>,
  // can be made first by anyone.
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/') && ownPrivateDir(runtime))
    return QFile::decodeName(runtime) + QStringLiteral("/Keelhaven");
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!cache.startsWith(QLatin1Char('/'))) {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.startsWith(QLatin1Char('/'))) return {};
    cache = home + QStringLiteral("/.cache");
  }
  return cache + QStringLiteral("/Keelhaven/private");
}

bool ensurePrivateFolder(const QString& folder) {
  if (folder.isEmpty()) return false;
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), 0700) != 0 && errno == ENOENT) {
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(path.constData(), 0700);
  }
  // A folder of ours made with wider modes is narrowed; the folder itself, never a link's target.
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  ::close(fd);
  return ownPrivateDir(path);
}

std::optional<QByteArray> readPrivateFile(const QString& path, qint64 maxBytes) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<QByteArray> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size <= maxBytes) {
    QByteArray content(static_cast<qsizetype>(st.st_size), '\0');
    qsizetype got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, static_cast<size_t>(content.size() - got));
      if (n <= 0) break;
      got += n;
    }
    if (got == content.size()) out = std::move(content);
  }
  ::close(fd);
  return out;
}

bool writePrivateFile(const QString& path, const QByteArray& content) {
  // A new file beside it, private from its creation, then renamed over whatever was there.
  const QByteArray target = QFile::encodeName(path);
  QByteArray temp = target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  qsizetype put = 0;
  while (ok && put < content.size()) {
    const ssize_t n = ::write(fd, content.constData() + put, static_cast<size_t>(content.size() - put));
    if (n <= 0) ok = false;
    else put += n;
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.constData(), target.constData()) == 0) return true;
  ::unlink(temp.constData());
  return false;
}

}  // namespace khv::os
