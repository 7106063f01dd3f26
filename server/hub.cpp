#include "hub.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "random.h"

namespace khv::server {

namespace {

constexpr std::size_t kTokenIndexBytes = 8;
constexpr std::size_t kTokenSecretBytes = 16;  // 128 secret bits, compared in constant time
constexpr std::size_t kMaxText = 64;
constexpr std::size_t kMinName = 2;
constexpr std::size_t kMaxName = 20;

const Json* field(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string toHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

// Checks a name and returns it trimmed, or the error to answer with.
std::optional<std::string> cleanName(const Json* value, std::string& error) {
  if (!value || !value->is_string()) {
    error = "Username is required.";
    return std::nullopt;
  }
  // Trimmed and counted as the desktop client does (UTF-16 units), so both accept the same names.
  std::string_view name = trimWhiteSpace(value->get_ref<const std::string&>());
  std::size_t length = utf16Length(name);
  if (length < kMinName || length > kMaxName) {
    error = "Username must be 2 to 20 characters.";
    return std::nullopt;
  }
  return std::string(name);
}

// A text of at most 64 characters, or null when nullable.
bool shortText(const Json* value, bool nullable) {
  if (!value) return false;
  if (value->is_null()) return nullable;
  return value->is_string() && utf8Length(value->get_ref<const std::string&>()) <= kMaxText;
}

}  // namespace

struct Player {
  std::string id;
  std::string username;
  std::string token_index;
  std::array<unsigned char, kTokenSecretBytes> token_secret{};
  Lobby* lobby = nullptr;
  Peer* peer = nullptr;
  bool ready = false;
  MemberState state;
  std::uint64_t drops = 0;  // tells a stale grace expiry from the current one

  std::string token() const { return token_index + toHex(token_secret.data(), token_secret.size()); }
};

struct Lobby {
  std::string code;
  std::vector<std::unique_ptr<Player>> players;  // join order
  Player* owner = nullptr;
  Body scheduled;                 // the last "action_scheduled", for members who resume before it
  std::int64_t scheduled_at = 0;  // its instant
};

HubClock HubClock::system() {
  return {[] {
            using namespace std::chrono;
            return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
          },
          [] { return std::chrono::steady_clock::now(); }};
}

LobbyHub::LobbyHub(HubOptions options, HubClock clock) : options_(options), clock_(std::move(clock)) {}
LobbyHub::~LobbyHub() = default;

void LobbyHub::open(Peer& peer) {
  Json data = Json::object();
  data["sid"] = randomHex(16);
  data["server_time_ms"] = clock_.wall_ms();
  deliver(peer, "connected", encodeBody("connected", data));
}

void LobbyHub::receive(Peer& peer, std::string_view text) {
  auto parsed = parseEnvelope(text);
  if (auto* error = std::get_if<ProtocolError>(&parsed)) {
    if (options_.metrics) options_.metrics->messageIn("invalid");
    return sendError(peer, error->message);
  }
  const Inbound& in = std::get<Inbound>(parsed);
  if (options_.metrics) options_.metrics->messageIn(inboundTypeLabel(in.type));
  handle(peer, in);
}

void LobbyHub::handle(Peer& peer, const Inbound& in) {
  const Json& data = in.data;
  std::string error;
  if (in.type == "create_lobby") {
    auto name = cleanName(field(data, "username"), error);
    if (!name) return sendError(peer, error);
    return createLobby(peer, std::move(*name));
  }
  if (in.type == "join_lobby") {
    const Json* code = field(data, "code");
    if (!shortText(code, false) || trim(code->get_ref<const std::string&>()).empty())
      return sendError(peer, "Lobby code is required.");
    auto name = cleanName(field(data, "username"), error);
    if (!name) return sendError(peer, error);
    return joinLobby(peer, std::string(trim(code->get_ref<const std::string&>())), std::move(*name));
  }
  if (in.type == "time_sync") {
    // Clock sync: echo the client's stamp with ours, at once, so it can take the round trip off.
    const Json* stamp = field(data, "client_time_ms");
    if (!stamp || !stamp->is_number_integer()) return sendError(peer, "Client time must be an integer.");
    Json reply = Json::object();
    reply["client_time_ms"] = *stamp;
    reply["server_time_ms"] = clock_.wall_ms();
    return deliver(peer, "time_sync", encodeBody("time_sync", reply));
  }
  if (in.type == "resume_session") {
    const Json* token = field(data, "resume_token");
    if (!token || !token->is_string()) return sendError(peer, "Resume token is required.");
    return resumeSession(peer, token->get_ref<const std::string&>());
  }

  // Everything below acts on the sender's own player; check the shape before membership.
  bool known = true;
  if (in.type == "leave_lobby") {
  } else if (in.type == "set_ready") {
    const Json* ready = field(data, "ready");
    if (!ready || !ready->is_boolean()) return sendError(peer, "Ready must be true or false.");
  } else if (in.type == "trigger_action") {
    const Json* action = field(data, "action");
    if (!action || !action->is_string() || *action != "set_sail") return sendError(peer, "Unknown action.");
  } else if (in.type == "update_game") {
    if (!shortText(field(data, "status"), false))
      return sendError(peer, "Game status must be text of at most 64 characters.");
    const Json* info = field(data, "server_info");
    if (!info) return sendError(peer, "Server info is required.");
    if (!info->is_null()) {
      const Json* port = field(*info, "port");
      const Json* city = field(*info, "city");
      const Json* region = field(*info, "region");
      if (!info->is_object() || !shortText(field(*info, "ip"), false) || !port || !port->is_number_integer() ||
          (city && !shortText(city, true)) || (region && !shortText(region, true)))
        return sendError(peer, "Server info must have ip, port, city and region texts of at most 64 characters.");
      if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                     : (port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535))
        return sendError(peer, "Port must be 0 to 65535.");
    }
  } else if (in.type == "update_selected_city") {
    if (!shortText(field(data, "city"), true)) return sendError(peer, "City must be text of at most 64 characters or null.");
  } else if (in.type == "update_routing_policy") {
    const Json* policy = field(data, "policy");
    if (!policy || !policy->is_string() || (*policy != "off" && *policy != "delay_non_preferred"))
      return sendError(peer, "Routing policy must be \"off\" or \"delay_non_preferred\".");
  } else {
    known = false;
  }
  if (!known) return sendError(peer, "Unknown message type.");

  Player* me = peer.player_;
  if (!me) return sendError(peer, "Not in a lobby.");
  if (in.type == "leave_lobby") return leave(peer);
  if (in.type == "trigger_action") return triggerAction(peer, data["action"].get<std::string>());
  MemberState& state = peer.state_;
  if (in.type == "set_ready") {
    me->ready = data["ready"].get<bool>();
  } else if (in.type == "update_game") {
    state.game_status = data["status"].get<std::string>();
    const Json& info = data["server_info"];
    if (info.is_null()) {
      state.server_info = nullptr;
    } else {
      // Keep only the keys we know, in their wire order.
      Json kept = Json::object();
      kept["ip"] = info["ip"];
      kept["port"] = info["port"];
      kept["city"] = info.value("city", Json());
      kept["region"] = info.value("region", Json());
      state.server_info = std::move(kept);
    }
  } else if (in.type == "update_selected_city") {
    state.selected_city = data["city"];
  } else if (in.type == "update_routing_policy") {
    state.routing_policy = data["policy"].get<std::string>();
  }
  me->state = state;
  broadcastLobby(*me->lobby);
}

void LobbyHub::createLobby(Peer& peer, std::string username) {
  if (peer.player_) leave(peer);
  std::string code;
  do code = randomLobbyCode(); while (lobbies_.count(code));
  auto lobby = std::make_unique<Lobby>();
  lobby->code = code;
  Lobby& ref = *lobby;
  lobbies_.emplace(code, std::move(lobby));
  Player& player = addPlayer(peer, ref, std::move(username));
  ref.owner = &player;
  logEvent("lobby_created", &peer, player);
  sendJoined(peer, "lobby_created", player);
}

void LobbyHub::joinLobby(Peer& peer, std::string code, std::string username) {
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return sendError(peer, "Lobby not found.");
  Lobby& lobby = *it->second;
  if (peer.player_ && peer.player_->lobby == &lobby) {
    // Joining the lobby we are in keeps our seat; only the name may change.
    Player& me = *peer.player_;
    me.username = std::move(username);
    sendJoined(peer, "lobby_joined", me);
    return broadcastLobby(lobby, &peer);
  }
  if (lobby.players.size() >= static_cast<std::size_t>(options_.max_players))
    return sendError(peer, "Lobby is full.");
  if (peer.player_) leave(peer);
  Player& player = addPlayer(peer, lobby, std::move(username));
  logEvent("lobby_joined", &peer, player);
  sendJoined(peer, "lobby_joined", player);
  broadcastLobby(lobby, &peer);
}

void LobbyHub::resumeSession(Peer& peer, std::string_view token) {
  constexpr std::size_t index_chars = kTokenIndexBytes * 2;
  Player* player = nullptr;
  std::array<unsigned char, kTokenSecretBytes> secret{};
  bool well_formed = token.size() == index_chars + kTokenSecretBytes * 2;
  for (std::size_t i = 0; well_formed && i < kTokenSecretBytes; ++i) {
    int hi = hexValue(token[index_chars + 2 * i]);
    int lo = hexValue(token[index_chars + 2 * i + 1]);
    well_formed = hi >= 0 && lo >= 0;
    secret[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (well_formed) {
    auto it = tokens_.find(std::string(token.substr(0, index_chars)));
    if (it != tokens_.end() && CRYPTO_memcmp(it->second->token_secret.data(), secret.data(), secret.size()) == 0)
      player = it->second;
  }
  if (!player) return sendError(peer, "Session expired.");
  if (peer.player_ && peer.player_ != player) leave(peer);
  if (Peer* old = player->peer; old && old != &peer) {
    // The seat moves here; the old connection is told, then closed, instead of going quiet.
    old->player_ = nullptr;
    player->peer = nullptr;
    sendError(*old, "Session resumed elsewhere.");
    old->evict(kCloseResumedElsewhere);
  }
  bind(peer, *player);
  peer.state_ = player->state;
  ++player->drops;
  issueToken(*player);  // the token just used is spent
  sendJoined(peer, "session_resumed", *player);
  Lobby& lobby = *player->lobby;
  logEvent("session_resumed", &peer, *player);
  if (lobby.scheduled && lobby.scheduled_at > clock_.wall_ms()) deliver(peer, "action_scheduled", lobby.scheduled);
  broadcastLobby(lobby, &peer);
}

void LobbyHub::triggerAction(Peer& peer, const std::string& action) {
  Player& me = *peer.player_;
  Lobby& lobby = *me.lobby;
  if (lobby.owner != &me) return sendError(peer, "Only the lobby owner can set sail.");
  // Members whose connection is gone do not hold the crew back; they get the instant if they
  // resume before it.
  for (const auto& p : lobby.players)
    if (p->peer && !p->ready) return sendError(peer, "Cannot set sail: not everyone is ready.");
  Json data = Json::object();
  data["action"] = action;
  lobby.scheduled_at = clock_.wall_ms() + options_.sail_lead.count();
  data["execute_at_ms"] = lobby.scheduled_at;
  lobby.scheduled = encodeBody("action_scheduled", data);
  logEvent("set_sail_scheduled", &peer, me, "execute_at_ms", std::to_string(lobby.scheduled_at));
  for (const auto& p : lobby.players)
    if (p->peer) deliver(*p->peer, "action_scheduled", lobby.scheduled);
}

void LobbyHub::leave(Peer& peer) { removePlayer(*peer.player_, "left"); }

Player& LobbyHub::addPlayer(Peer& peer, Lobby& lobby, std::string username) {
  auto player = std::make_unique<Player>();
  player->id = uniquePlayerId();
  player->username = std::move(username);
  player->state = peer.state_;  // what this connection reported before still holds
  player->lobby = &lobby;
  Player& ref = *player;
  lobby.players.push_back(std::move(player));
  players_.emplace(ref.id, &ref);
  issueToken(ref);
  bind(peer, ref);
  return ref;
}

void LobbyHub::issueToken(Player& player) {
  if (!player.token_index.empty()) tokens_.erase(player.token_index);
  do player.token_index = randomHex(kTokenIndexBytes); while (tokens_.count(player.token_index));
  secureRandom(player.token_secret);
  tokens_.emplace(player.token_index, &player);
}

void LobbyHub::removePlayer(Player& player, std::string_view reason) {
  Lobby& lobby = *player.lobby;
  logEvent("lobby_left", player.peer, player, "reason", reason);
  if (player.peer) player.peer->player_ = nullptr;
  tokens_.erase(player.token_index);
  players_.erase(player.id);
  bool was_owner = lobby.owner == &player;
  std::erase_if(lobby.players, [&](const auto& p) { return p.get() == &player; });  // player is gone now
  if (lobby.players.empty()) {
    if (options_.log) options_.log->write("lobby_closed", {{"lobby", lobby.code}});
    lobbies_.erase(lobby.code);
    return;
  }
  if (was_owner) lobby.owner = lobby.players.front().get();  // the longest-standing member
  broadcastLobby(lobby);
}

void LobbyHub::bind(Peer& peer, Player& player) {
  peer.player_ = &player;
  player.peer = &peer;
}

void LobbyHub::close(Peer& peer) {
  Player* player = peer.player_;
  if (!player) return;
  peer.player_ = nullptr;
  player->peer = nullptr;
  ++player->drops;
  logEvent("seat_dropped", &peer, *player);
  expiries_.push_back({clock_.steady() + options_.resume_grace, player->id, player->drops});
  broadcastLobby(*player->lobby);
}

std::optional<std::chrono::steady_clock::time_point> LobbyHub::nextExpiry() const {
  if (expiries_.empty()) return std::nullopt;
  return expiries_.front().due;
}

void LobbyHub::expire() {
  auto now = clock_.steady();
  while (!expiries_.empty() && expiries_.front().due <= now) {
    Expiry due = std::move(expiries_.front());
    expiries_.pop_front();
    auto it = players_.find(due.player_id);
    if (it != players_.end() && !it->second->peer && it->second->drops == due.drop)
      removePlayer(*it->second, "resume grace expired");
  }
}

void LobbyHub::broadcastLobby(const Lobby& lobby, const Peer* except) {
  Json data = Json::object();
  data["lobby"] = lobbyJson(lobby);
  Body body = encodeBody("lobby_updated", data);
  for (const auto& p : lobby.players)
    if (p->peer && p->peer != except) deliver(*p->peer, "lobby_updated", body);
}

void LobbyHub::sendJoined(Peer& peer, std::string_view type, const Player& player) {
  Json data = Json::object();
  data["player_id"] = player.id;
  data["resume_token"] = player.token();
  data["lobby"] = lobbyJson(*player.lobby);
  deliver(peer, type, encodeBody(type, data));
}

void LobbyHub::sendError(Peer& peer, std::string_view message) {
  Json data = Json::object();
  data["message"] = message;
  deliver(peer, "error", encodeBody("error", data));
}

void LobbyHub::deliver(Peer& peer, std::string_view type, const Body& body) {
  if (options_.metrics) options_.metrics->messageOut(type);
  peer.deliver(body);
}

void LobbyHub::logEvent(std::string_view event, const Peer* peer, const Player& player, std::string_view extra_key,
                        std::string_view extra_value) {
  if (!options_.log) return;
  std::uint64_t conn = peer ? peer->connectionId() : 0;
  const std::string& lobby = player.lobby->code;
  if (extra_key.empty())
    options_.log->write(event, conn, {{"lobby", lobby}, {"player", player.id}});
  else
    options_.log->write(event, conn, {{"lobby", lobby}, {"player", player.id}, {extra_key, extra_value}});
}

std::size_t LobbyHub::connectedPlayerCount() const {
  std::size_t n = 0;
  for (const auto& [id, player] : players_)
    if (player->peer) ++n;
  return n;
}

Json LobbyHub::lobbyJson(const Lobby& lobby) const {
  Json players = Json::array();
  for (const auto& p : lobby.players) {
    Json player = Json::object();
    player["id"] = p->id;
    player["username"] = p->username;
    player["is_owner"] = lobby.owner == p.get();
    player["is_moderator"] = false;
    player["is_ready"] = p->ready;
    player["game_status"] = p->state.game_status;
    player["server_info"] = p->state.server_info;
    player["selected_city"] = p->state.selected_city;
    player["routing_policy"] = p->state.routing_policy;
    player["connected"] = p->peer != nullptr;
    players.push_back(std::move(player));
  }
  Json out = Json::object();
  out["code"] = lobby.code;
  out["max_players"] = options_.max_players;
  out["players"] = std::move(players);
  return out;
}

std::string LobbyHub::uniquePlayerId() {
  std::string id;
  do id = randomHex(8); while (players_.count(id));
  return id;
}

}  // namespace khv::server
