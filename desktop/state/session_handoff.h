#pragma once
// The lobby seat this copy hands to the copy a relaunch starts. It goes through a private
// file in the user's runtime folder, never the command line (any user can read that), and
// the new copy reads it once and removes it.
#include "state/json_map.h"

#include <QString>

#include <optional>

namespace khv {

struct HandedSession {
  QString resumeToken;
  std::optional<QString> playerId;
  Json lobby;
};

// session.json in the user's private folder (os/private_files.h); empty when there is none.
QString sessionHandoffPath();

// Writes the file readable by its owner only (its folder too); false on any failure.
bool writeSessionHandoff(const QString& path, const HandedSession& session, qint64 nowMs);

// Reads and removes the file. None when there is none, when it is not a plain file of this
// user that nobody else can read, when it is malformed, or when it is older than five
// minutes (a relaunch that never came).
std::optional<HandedSession> takeSessionHandoff(const QString& path, qint64 nowMs);

// Removes a file whose relaunch failed.
void dropSessionHandoff(const QString& path);

}  // namespace khv
