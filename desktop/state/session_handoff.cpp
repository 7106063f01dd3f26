#include "state/session_handoff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace khv {
namespace {

constexpr qint64 kMaxAgeMs = 5 * 60 * 1000;

QByteArray readOwnPrivateFile(const QString& path, bool& ok) {
  ok = false;
#ifdef Q_OS_WIN
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  ok = true;
  return file.readAll();
#else
  // No symlink, a plain file of ours that nobody else may read: anything else was not
  // written by us.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  QByteArray content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size < 1 << 20) {
    content.resize(static_cast<qsizetype>(st.st_size));
    qsizetype got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, static_cast<size_t>(content.size() - got));
      if (n <= 0) break;
      got += n;
    }
    ok = got == content.size();
  }
  ::close(fd);
  return content;
#endif
}

}  // namespace

QString sessionHandoffPath() {
#ifdef Q_OS_WIN
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
  const QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
  if (base.isEmpty()) return {};
  return base + QStringLiteral("/Keelhaven/session.json");
}

bool writeSessionHandoff(const QString& path, const HandedSession& session, qint64 nowMs) {
  if (path.isEmpty()) return false;
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) return false;
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  Json object{{"resume_token", session.resumeToken.toStdString()},
              {"player_id", session.playerId ? Json(session.playerId->toStdString()) : Json(nullptr)},
              {"lobby", session.lobby},
              {"written_ms", nowMs}};
  const QByteArray content = QByteArray::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // Private before the token is in it.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(content) != content.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

std::optional<HandedSession> takeSessionHandoff(const QString& path, qint64 nowMs) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
  bool ok = false;
  const QByteArray content = readOwnPrivateFile(path, ok);
  // Read once: whatever it held, it is gone now.
  QFile::remove(path);
  if (!ok) return std::nullopt;
  const Json root = parseJson(content.toStdString());
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const Json& token = member(root, "resume_token");
  const Json& written = member(root, "written_ms");
  const Json& player = member(root, "player_id");
  if (!token.is_string() || token.get<std::string>().empty() || !written.is_number_integer()) return std::nullopt;
  const qint64 age = nowMs - written.get<qint64>();
  if (age < -kMaxAgeMs || age > kMaxAgeMs) return std::nullopt;
  HandedSession session;
  session.resumeToken = QString::fromStdString(token.get<std::string>());
  if (player.is_string()) session.playerId = QString::fromStdString(player.get<std::string>());
  session.lobby = asMap(member(root, "lobby"));
  return session;
}

void dropSessionHandoff(const QString& path) {
  if (!path.isEmpty()) QFile::remove(path);
}

}  // namespace khv
