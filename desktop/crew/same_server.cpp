/*
 * Groups the online, in-game members by server address and port, picks the largest group, and
 * builds the same-server line, marks and city from it. serverKey feeds sameServer, and isMe
 * decides which group holds the own member for tie-breaking.
 */
#include "crew/same_server.h"

#include <map>
#include <string>

namespace khv {
namespace {

// The member's server as a key ("ip|port"), when the member is online and in game on one.
std::optional<std::string> serverKey(const Json& player) {
  const Json& connected = member(player, "connected");
  if (connected.is_boolean() && !connected.get<bool>()) return std::nullopt;  // its report may be stale
  const Json& status = member(player, "game_status");
  if (!status.is_string() || status.get<std::string>() != "in_game") return std::nullopt;
  const Json& info = member(player, "server_info");
  const Json& ip = member(info, "ip");
  const Json& port = member(info, "port");
  if (!ip.is_string() || ip.get<std::string>().empty() || !port.is_number_integer()) return std::nullopt;
  return ip.get<std::string>() + "|" + std::to_string(port.get<std::int64_t>());
}

QString cityOf(const Json& player) {
  const Json& city = member(member(player, "server_info"), "city");
  return city.is_string() ? QString::fromStdString(city.get<std::string>()) : QString();
}

}  // namespace

bool isMe(const Json& player, const std::optional<QString>& playerId) {
  const Json& id = member(player, "id");
  return playerId && id.is_string() && QString::fromStdString(id.get<std::string>()) == *playerId;
}

SameServer sameServer(const std::vector<Json>& players, const std::optional<QString>& playerId) {
  SameServer out;
  // crew counts every listed member, offline or in the menu too, so it is the "of 4" in the line.
  out.crew = static_cast<int>(players.size());
  out.marked.assign(players.size(), false);
  std::vector<std::optional<std::string>> keys;
  struct Group {
    int size = 0;
    size_t first = 0;
    bool withMe = false;
  };
  std::map<std::string, Group> groups;
  for (size_t i = 0; i < players.size(); ++i) {
    keys.push_back(serverKey(players[i]));
    if (!keys.back()) continue;
    ++out.inGame;
    // try_emplace keeps the index of the first member seen on a key; later members only add to
    // size. That index gives the city and the last tie-break.
    auto [it, fresh] = groups.try_emplace(*keys.back(), Group{0, i, false});
    ++it->second.size;
    it->second.withMe = it->second.withMe || isMe(players[i], playerId);
  }
  const std::string* best = nullptr;
  const Group* bestGroup = nullptr;
  for (const auto& [key, g] : groups) {
    // Order: larger group, then the group holding the own member, then the group whose first
    // member comes earlier in the list; two groups of 2 with the own member in the second pick the
    // second.
    const bool better = !bestGroup || g.size > bestGroup->size ||
                        (g.size == bestGroup->size && (g.withMe > bestGroup->withMe ||
                                                       (g.withMe == bestGroup->withMe && g.first < bestGroup->first)));
    if (better) {
      best = &key;
      bestGroup = &g;
    }
  }
  if (bestGroup) {
    out.together = bestGroup->size;
    // A best group of one leaves withMe and every mark false.
    out.withMe = out.together >= 2 && bestGroup->withMe;
    out.city = cityOf(players[bestGroup->first]);
    for (size_t i = 0; i < players.size(); ++i) out.marked[i] = out.together >= 2 && keys[i] == *best;
  }
  // With fewer than two in game the line stays empty, though the city may already be set.
  if (out.inGame < 2) return out;
  if (out.together < 2) {
    out.line = QStringLiteral("No two on one server");
    return out;
  }
  out.line = (out.together == out.crew ? QStringLiteral("All %1").arg(out.crew)
                                       : QStringLiteral("%1 of %2").arg(out.together).arg(out.crew)) +
             QStringLiteral(" on one server") + (out.city.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(out.city));
  return out;
}

}  // namespace khv
