#pragma once
// Texts the pages show about the connection and the lobby.
#include "state/json_map.h"

#include <QString>

namespace khv {

// The start page's connection line.
QString startPageConnectionLine(bool connected, bool reconnecting);
// The same line once it also knows why no attempt is under way: the user disconnected, or
// the backend URL cannot work (`stopReason`, shown as it is).
QString startPageConnectionLine(bool connected, bool reconnecting, bool manualDisconnect,
                                const QString& stopReason);

// The lobby page's strip while the connection is down; empty while connected.
QString lobbyConnectionLine(bool connected, bool reconnecting);

// The lobby's "code" as text; empty when absent.
QString lobbyCode(const Json& lobby);

// The lobby's capacity; 6 when "max_players" is absent or not an integer.
qint64 lobbyMaxPlayers(const Json& lobby);

// What keeps an address typed at the first start from being the crew's server; empty when it
// can be used. Only ws:// or wss:// with a server name counts, and never an example address
// (the reserved example domains): those lead nowhere.
QString serverAddressProblem(const QString& text);

}  // namespace khv
