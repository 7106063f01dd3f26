#include "lobby/lobby_texts.h"

namespace khv {

QString startPageConnectionLine(bool connected, bool reconnecting) {
  if (connected) return QStringLiteral("Connected to server.");
  return reconnecting ? QStringLiteral("Reconnecting to server...") : QStringLiteral("Connecting to server...");
}

QString startPageConnectionLine(bool connected, bool reconnecting, bool manualDisconnect,
                                const QString& stopReason) {
  if (!connected && !reconnecting) {
    if (!stopReason.isEmpty()) return stopReason;
    if (manualDisconnect) return QStringLiteral("Disconnected. Press Connect to go online.");
  }
  return startPageConnectionLine(connected, reconnecting);
}

QString lobbyConnectionLine(bool connected, bool reconnecting) {
  if (connected) return {};
  return reconnecting ? QStringLiteral("Connection lost - reconnecting...") : QStringLiteral("Connection lost.");
}

QString lobbyCode(const Json& lobby) {
  const Json& code = member(lobby, "code");
  return code.is_null() ? QString() : textForm(code);
}

qint64 lobbyMaxPlayers(const Json& lobby) {
  const Json& max = member(lobby, "max_players");
  return max.is_number_integer() ? max.get<qint64>() : 6;
}

}  // namespace khv
