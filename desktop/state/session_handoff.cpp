/*
 * Writes, reads and removes the small JSON file that carries a lobby seat across a relaunch.
 * Writing puts resume_token, player_id (null when absent), lobby and written_ms into one object.
 * Taking reads the file at most once and removes it whatever it held. It then checks the file's
 * shape and age before returning the seat.
 */
#include "state/session_handoff.h"

#include "os/private_files.h"

#include <QFile>
#include <QFileInfo>

namespace khv {
namespace {

// Five minutes, 300000 ms, the widest gap allowed either way between writing and reading.
constexpr qint64 kMaxAgeMs = 5 * 60 * 1000;
// 1 MiB, the most that is read from the file.
constexpr qint64 kMaxBytes = 1 << 20;

}  // namespace

QString sessionHandoffPath() {
  const QString folder = os::privateFolderPath();
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/session.json");
}

bool writeSessionHandoff(const QString& path, const HandedSession& session, qint64 nowMs) {
  if (path.isEmpty()) return false;
  if (!os::ensurePrivateFolder(QFileInfo(path).absolutePath())) return false;
  Json object{{"resume_token", session.resumeToken.toStdString()},
              {"player_id", session.playerId ? Json(session.playerId->toStdString()) : Json(nullptr)},
              {"lobby", session.lobby},
              {"written_ms", nowMs}};
  const QByteArray content = QByteArray::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
  return os::writePrivateFile(path, content);
}

std::optional<HandedSession> takeSessionHandoff(const QString& path, qint64 nowMs) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
  const auto content = os::readPrivateFile(path, kMaxBytes);
  // Read once: whatever it held, it is gone now.
  QFile::remove(path);
  if (!content) return std::nullopt;
  const Json root = parseJson(content->toStdString());
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const Json& token = member(root, "resume_token");
  const Json& written = member(root, "written_ms");
  const Json& player = member(root, "player_id");
  if (!token.is_string() || token.get<std::string>().empty() || !written.is_number_integer()) return std::nullopt;
  const qint64 age = nowMs - written.get<qint64>();
  // The window is symmetric, so a clock stepped back by up to five minutes still passes; a file
  // written at 0 and read at 360000 has an age over 300000 and is refused.
  if (age < -kMaxAgeMs || age > kMaxAgeMs) return std::nullopt;
  HandedSession session;
  session.resumeToken = QString::fromStdString(token.get<std::string>());
  if (player.is_string()) session.playerId = QString::fromStdString(player.get<std::string>());
  // A missing or non-object lobby becomes an empty object.
  session.lobby = asMap(member(root, "lobby"));
  return session;
}

void dropSessionHandoff(const QString& path) {
  if (!path.isEmpty()) QFile::remove(path);
}

}  // namespace khv
