#pragma once
// Whether the crew landed on one game server: members in game grouped by the server's address
// and port (a city names several servers). The address only compares here; no text we make
// for the screen carries it.
#include "state/json_map.h"

#include <QString>

#include <optional>
#include <vector>

namespace khv {

struct SameServer {
  int crew = 0;       // lobby members, offline ones too: they hold a seat
  int inGame = 0;     // online members in game on a known server
  int together = 0;   // the largest group on one server
  QString city;       // that server's city; empty when unknown
  bool withMe = false;  // the own member is in that group
  // Per player, in list order: on the largest group's server (only when it holds two or more;
  // so is withMe).
  std::vector<bool> marked;
  // "All 4 on one server (London)", "3 of 4 on one server (London)", "No two on one server";
  // empty while fewer than two members are in game.
  QString line;
};

// Whether the player is this client's own member.
bool isMe(const Json& player, const std::optional<QString>& playerId);

// Ties go to the own member's group, then to the group whose first member comes first.
SameServer sameServer(const std::vector<Json>& players, const std::optional<QString>& playerId);

}  // namespace khv
