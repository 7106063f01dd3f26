#pragma once
// Texts the pages show about the connection and the lobby.
#include "state/json_map.h"

#include <QString>

namespace khv {

// The start page's connection line.
QString startPageConnectionLine(bool connected, bool reconnecting);

// The lobby's "code" as text; empty when absent.
QString lobbyCode(const Json& lobby);

// The lobby's capacity; 6 when "max_players" is absent or not an integer.
qint64 lobbyMaxPlayers(const Json& lobby);

}  // namespace khv
