/*
 * Runs the lobby protocol in memory. Each text frame is parsed and dispatched to a lobby
 * operation, and the lobby's state is then broadcast to its connected members. Lobbies, players
 * and resume tokens live in maps keyed by code, id and token index. A dropped connection keeps its
 * seat: close() queues an expiry, and expire() removes the seat only if no connection has taken it
 * back and no later drop happened. Set Sail gives a lobby one wall-clock instant and records the
 * crew and their reports. At the matching steady-clock time it clears readiness, unless that sail
 * was stopped or replaced.
 */
#include "hub.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "random.h"
#include "request.h"

namespace khv::server {

namespace {

// Bytes of the token's public index. resumeSession takes the first 16 hex characters of a token as
// this index.
constexpr std::size_t kTokenIndexBytes = 8;
constexpr std::size_t kTokenSecretBytes = 16;  // 128 secret bits, compared in constant time
// How long a removal refuses rejoining, both in the lobby's list and in the removed connection's
// own list.
constexpr auto kRemovedFor = std::chrono::minutes(10);
constexpr std::string_view kRemoved = "You were removed from the lobby.";
constexpr std::string_view kOwnerOnly = "Only the lobby owner can do that.";

// Milliseconds still to wait, clamped at 0 once due has passed. For example, due 1500 ms ahead
// gives 1500, and due 200 ms ago gives 0.
std::int64_t msUntil(SteadyTime due, SteadyTime now) {
  using namespace std::chrono;
  return due > now ? duration_cast<milliseconds>(due - now).count() : 0;
}

// Lowercase hex only, to match toHex. A token written with 'A'..'F' therefore reads as malformed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// High nibble first, so the byte 0x3c becomes "3c" and n bytes give 2n characters.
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

}  // namespace

// One seat. It is owned by its lobby's players vector. players_, tokens_ and the bound Peer hold
// raw pointers to it, and removePlayer clears all three.
struct Player {
  std::string id;
  std::string username;
  std::string name_key;  // the name as names are compared
  std::string token_index;
  std::array<unsigned char, kTokenSecretBytes> token_secret{};
  Lobby* lobby = nullptr;
  Peer* peer = nullptr;
  bool ready = false;
  MemberState state;
  // Raised on every close and every resume. An Expiry carries the value it saw, and expire()
  // ignores it if this has moved on.
  std::uint64_t drops = 0;  // tells a stale grace expiry from the current one
  SteadyTime grace_due{};   // while dropped: when the seat goes
  std::optional<Network> network;  // its connection's, unless exempt: a removal refuses it too

  // Index followed by 32 hex characters of secret. This is the 48-character length that
  // resumeSession requires.
  std::string token() const { return token_index + toHex(token_secret.data(), token_secret.size()); }
};

// One crew member's report for a sail. A later report from the same member overwrites it.
struct SailResult {
  std::string player_id;
  std::string username;
  std::string outcome;
  Json late_ms;
};

// A scheduled Set Sail. execute_at_ms is wall-clock ms, and results holds at most one entry per
// crew id.
struct Sail {
  std::int64_t execute_at_ms = 0;
  std::int64_t lead_ms = 0;
  std::vector<std::string> crew;  // ids of the seats sent the instant, in join order
  std::vector<SailResult> results;
};

// Who the owner removed: refused again for a while by name, and by network unless exempt.
struct Removal {
  SteadyTime until;
  std::string name_key;
  std::optional<Network> network;
};

// Owned by lobbies_ under its code, and erased as soon as its last player is removed.
struct Lobby {
  std::string code;
  std::vector<std::unique_ptr<Player>> players;  // join order
  Player* owner = nullptr;
  Body scheduled;                 // the last "action_scheduled", for members who resume before it
  std::int64_t scheduled_at = 0;  // its instant
  // Matched against Instant::sail in expire(), so a stopped or superseded sail never resets
  // readiness.
  std::uint64_t sail = 0;         // the hub's number of that sail; 0 once it was stopped
  std::optional<Sail> last_sail;
  std::optional<Sail> sail_before;  // last_sail before the one scheduled, should it be stopped
  bool open = true;
  std::vector<Removal> removals;
};

// For example, server_us 1234567 gives server_time_ms 1234 beside the exact µs.
Body timeSyncReply(const Request& request, std::int64_t server_us) {
  // Clock sync: echo the client's stamp with ours, at once, so it can take the round trip off.
  Json reply = Json::object();
  reply["client_time_ms"] = request.data["client_time_ms"];
  reply["server_time_ms"] = floorMs(server_us);
  reply["server_time_us"] = server_us;
  return encodeBody("time_sync", reply);
}

// With no join gate configured, every join goes ahead. A refusal is counted, then either ends the
// connection or holds off reading from it for verdict.hold.
bool chargeJoin(const HubOptions& options, Peer& peer, SteadyTime now) {
  if (!options.joins) return true;
  auto verdict = options.joins->charge(peer.network, peer.network_exempt, peer.joins, now);
  if (verdict.go) return true;
  if (options.metrics) options.metrics->joinRefused();
  if (verdict.close)
    peer.end(kClosePolicy, "too many failed joins");
  else
    peer.holdOff(verdict.hold);
  return false;
}

// Only called once a join passes its lookup and refusal checks. An unknown code or a refused join
// stays charged.
void refundJoin(const HubOptions& options, Peer& peer) {
  if (options.joins) options.joins->refund(peer.network, peer.network_exempt, peer.joins);
}

namespace {

// Names are told apart by their folded form: a crew must never show two members alike.
bool nameTaken(const Lobby& lobby, const std::string& key, const Player* except) {
  // except lets a member who renames keep its own current name.
  for (const auto& p : lobby.players)
    if (p.get() != except && p->name_key == key) return true;
  return false;
}

}  // namespace

// Wall µs feeds protocol timestamps. The steady clock times resume graces and sail instants, so
// wall-clock jumps do not move them.
HubClock HubClock::system() {
  return {[] {
            using namespace std::chrono;
            return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
          },
          [] { return std::chrono::steady_clock::now(); }};
}

// A fresh session id per greeting. Legacy mode leaves out the feature list and the default lead.
Body connectedBody(const HubOptions& options, Features served, std::int64_t now_ms) {
  Json data = Json::object();
  data["sid"] = randomHex(16);
  data["server_time_ms"] = now_ms;
  if (!options.legacy_protocol) {
    data["features"] = featureNames(served);
    data["sail_lead_ms"] = options.sail_lead.count();
  }
  return encodeBody("connected", data);
}

LobbyHub::LobbyHub(HubOptions options, HubClock clock)
    : options_(options), clock_(std::move(clock)), features_(options.legacy_protocol ? 0 : kAllFeatures) {}
LobbyHub::~LobbyHub() = default;

void LobbyHub::open(Peer& peer) {
  deliver(peer, "connected", connectedBody(options_, features_, floorMs(clock_.wall_us())));
}

// A malformed envelope is answered with an error and counted as "invalid". A type the hub does not
// serve is counted under the empty label.
void LobbyHub::receive(Peer& peer, std::string_view text) {
  auto parsed = parseEnvelope(text);
  if (auto* error = std::get_if<ProtocolError>(&parsed)) {
    if (options_.metrics) options_.metrics->messageIn("invalid");
    return sendError(peer, error->message);
  }
  const Inbound& in = std::get<Inbound>(parsed);
  if (options_.metrics) options_.metrics->messageIn(inboundTypeLabel(typeServed(in.type, features_) ? in.type : ""));
  handle(peer, in);
}

// The first switch handles requests that need no seat. Everything after it requires peer.player_.
// Requests that fall through both switches are ready and state reports: they update the
// connection's and the seat's state, then broadcast to everyone, including the sender.
void LobbyHub::handle(Peer& peer, const Inbound& in) {
  using Kind = Request::Kind;
  auto read = readRequest(in, features_);
  if (auto* error = std::get_if<std::string>(&read)) return sendError(peer, *error);
  Request& r = std::get<Request>(read);
  switch (r.kind) {
    case Kind::kCreate:
      return createLobby(peer, std::move(r.username));
    case Kind::kJoin:
      return joinLobby(peer, std::move(r.code), std::move(r.username));
    case Kind::kTimeSync:
      return deliver(peer, "time_sync", timeSyncReply(r, clock_.wall_us()));
    case Kind::kResume:
      return resumeSession(peer, r.token);
    default:
      break;
  }
  Player* me = peer.player_;
  if (!me) return sendError(peer, "Not in a lobby.");
  if (r.kind == Kind::kLeave) return leave(peer);
  switch (r.kind) {
    case Kind::kTrigger:
      return triggerAction(peer, r);
    case Kind::kStop:
      return stopAction(peer);
    case Kind::kResult:
      return takeResult(peer, r);
    case Kind::kRemove:
      return removeMember(peer, r.player_id);
    case Kind::kSetOpen:
      return setOpen(peer, r.open);
    default:
      break;
  }
  if (r.kind == Kind::kReady) me->ready = r.ready;
  // The state is kept on the peer as well, because the client reports only changes. A lobby this
  // connection creates or joins later starts from it.
  applyToState(r, peer.state_);
  me->state = peer.state_;
  broadcastLobby(*me->lobby);
}

void LobbyHub::createLobby(Peer& peer, std::string username) {
  // Leaving first can erase the old lobby if this player was its last member.
  if (peer.player_) leave(peer);
  std::string code;
  // Draws again until the code is unused among live lobbies.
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
  // Charged before the code is looked up, so every code tried costs budget whether or not it
  // exists.
  if (!chargeJoin(options_, peer, clock_.steady())) return sendError(peer, kTooManyJoins);
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return sendError(peer, "Lobby not found.");
  Lobby& lobby = *it->second;
  const std::string key = foldedName(username);
  // Rejoining one's own lobby only renames. It skips the removal, open and full checks, since the
  // seat is already held.
  if (peer.player_ && peer.player_->lobby == &lobby) {
    // Joining the lobby we are in keeps our seat; only the name may change.
    Player& me = *peer.player_;
    if (nameTaken(lobby, key, &me)) return sendError(peer, kNameTaken);
    refundJoin(options_, peer);
    me.username = std::move(username);
    me.name_key = key;
    sendJoined(peer, "lobby_joined", me);
    return broadcastLobby(lobby, &peer);
  }
  // Checked before leaving the current lobby, so a refused join keeps the member's existing seat.
  if (std::string refused = refusal(peer, lobby, key); !refused.empty()) return sendError(peer, refused);
  refundJoin(options_, peer);
  if (peer.player_) leave(peer);
  Player& player = addPlayer(peer, lobby, std::move(username));
  logEvent("lobby_joined", &peer, player);
  sendJoined(peer, "lobby_joined", player);
  broadcastLobby(lobby, &peer);
}

// Why a new member may not take a seat here, or "" when it may.
std::string LobbyHub::refusal(const Peer& peer, const Lobby& lobby, const std::string& name_key) {
  const SteadyTime now = clock_.steady();
  for (const Removal& r : lobby.removals)
    if (r.until > now && (r.name_key == name_key || (r.network && !peer.network_exempt && *r.network == peer.network)))
      return std::string(kRemoved);
  for (const auto& [code, until] : peer.removed_from_)
    if (code == lobby.code && until > now) return std::string(kRemoved);
  if (!lobby.open) return "Lobby is closed to new members.";
  if (lobby.players.size() >= static_cast<std::size_t>(options_.max_players)) {
    std::optional<std::int64_t> soonest;
    if (features_ & kSeatTimers)
      for (const auto& p : lobby.players)
        if (!p->peer) soonest = std::min(soonest.value_or(INT64_MAX), msUntil(p->grace_due, now));
    if (!soonest) return "Lobby is full.";
    // Rounds up to whole seconds with a floor of 1. For example, 1500 ms gives (1500+999)/1000 = 2
    // s, and 0 ms gives 1 s.
    return "Lobby is full. A seat frees in " + std::to_string(std::max<std::int64_t>(1, (*soonest + 999) / 1000)) +
           " s.";
  }
  if (nameTaken(lobby, name_key, nullptr)) return std::string(kNameTaken);
  return {};
}

void LobbyHub::resumeSession(Peer& peer, std::string_view token) {
  constexpr std::size_t index_chars = kTokenIndexBytes * 2;
  Player* player = nullptr;
  std::array<unsigned char, kTokenSecretBytes> secret{};
  // Exactly 48 characters: the 16-character index, then 32 hex characters of secret. Only the
  // secret is hex-checked; the index is just looked up.
  bool well_formed = token.size() == index_chars + kTokenSecretBytes * 2;
  for (std::size_t i = 0; well_formed && i < kTokenSecretBytes; ++i) {
    int hi = hexValue(token[index_chars + 2 * i]);
    int lo = hexValue(token[index_chars + 2 * i + 1]);
    well_formed = hi >= 0 && lo >= 0;
    // After a bad digit the byte is meaningless, but well_formed is false, so the loop stops and
    // secret is never compared.
    secret[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (well_formed) {
    auto it = tokens_.find(std::string(token.substr(0, index_chars)));
    // CRYPTO_memcmp takes the same time wherever the bytes differ. Every failure, whether
    // malformed, unknown index or wrong secret, gives the same "Session expired." answer.
    if (it != tokens_.end() && CRYPTO_memcmp(it->second->token_secret.data(), secret.data(), secret.size()) == 0)
      player = it->second;
  }
  if (!player) return sendError(peer, "Session expired.");
  // A connection resuming the seat it already holds keeps it. Only a different seat is left first.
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
  // Makes the Expiry queued at the last drop stale, so the resumed seat is not removed when that
  // grace runs out.
  ++player->drops;
  issueToken(*player);  // the token just used is spent
  sendJoined(peer, "session_resumed", *player);
  Lobby& lobby = *player->lobby;
  logEvent("session_resumed", &peer, *player);
  // Only while the instant is still ahead. last_sail is always set when scheduled is, because
  // triggerAction sets both and stopAction clears scheduled.
  if (lobby.scheduled && lobby.scheduled_at > floorMs(clock_.wall_us())) {
    deliver(peer, "action_scheduled", lobby.scheduled);
    // Sent the instant, so one of the crew now; the crew stays in join order.
    auto& crew = lobby.last_sail->crew;
    if (std::find(crew.begin(), crew.end(), player->id) == crew.end()) {
      // Rebuilt from players, so the order follows joining, not resuming. For example, with crew
      // [A,C] and players A,B,C, B resuming gives [A,B,C].
      std::vector<std::string> was = std::move(crew);
      crew.clear();
      for (const auto& p : lobby.players)
        if (p.get() == player || std::find(was.begin(), was.end(), p->id) != was.end()) crew.push_back(p->id);
    }
  }
  broadcastLobby(lobby, &peer);
}

// Owner only. A new sail is refused while one is pending, and only connected members must be
// ready.
void LobbyHub::triggerAction(Peer& peer, const Request& request) {
  Player& me = *peer.player_;
  Lobby& lobby = *me.lobby;
  if (lobby.owner != &me) return sendError(peer, "Only the lobby owner can set sail.");
  std::int64_t now = floorMs(clock_.wall_us());
  // One instant per crew: a second press would hand out a second one.
  if (lobby.scheduled && lobby.scheduled_at > now) return sendError(peer, "Set Sail is already scheduled.");
  // Members whose connection is gone do not hold the crew back; they get the instant if they
  // resume before it.
  for (const auto& p : lobby.players)
    if (p->peer && !p->ready) return sendError(peer, "Cannot set sail: not everyone is ready.");
  // A request without lead_ms uses the configured sail_lead. For example, now 10000 with lead 3000
  // gives execute_at_ms 13000.
  const std::int64_t lead = request.lead_ms.value_or(options_.sail_lead.count());
  Json data = Json::object();
  data["action"] = request.action;
  lobby.scheduled_at = now + lead;
  data["execute_at_ms"] = lobby.scheduled_at;
  lobby.scheduled = encodeBody("action_scheduled", data);
  // sails_ counts across all lobbies, so no two sails share a number and 0 can mean "stopped".
  lobby.sail = ++sails_;
  Sail sail{lobby.scheduled_at, lead, {}, {}};
  for (const auto& p : lobby.players)
    if (p->peer) sail.crew.push_back(p->id);
  // The sail being replaced is kept so that stopping this one brings its results back.
  lobby.sail_before = std::exchange(lobby.last_sail, std::move(sail));
  if (features_ & kReadyReset)
    instants_.insert({clock_.steady() + std::chrono::milliseconds(lead), lobby.sail, lobby.code});
  logEvent("set_sail_scheduled", &peer, me, "execute_at_ms", std::to_string(lobby.scheduled_at));
  for (const auto& p : lobby.players)
    if (p->peer) deliver(*p->peer, "action_scheduled", lobby.scheduled);
}

// Any member may stop a sail, not only the owner. It must still be pending and not already
// stopped.
void LobbyHub::stopAction(Peer& peer) {
  Player& me = *peer.player_;
  Lobby& lobby = *me.lobby;
  if (!lobby.scheduled || lobby.sail == 0 || lobby.scheduled_at <= floorMs(clock_.wall_us()))
    return sendError(peer, "There is no Set Sail to stop.");
  Json data = Json::object();
  data["action"] = "set_sail";
  data["execute_at_ms"] = lobby.scheduled_at;
  data["by_player_id"] = me.id;
  data["by_username"] = me.username;
  // Forgotten, so a member who resumes before that instant is not sent it.
  lobby.scheduled = nullptr;
  lobby.sail = 0;
  // sail_before is emptied here, so a further stop cannot reach back another sail; sail == 0 also
  // refuses it.
  lobby.last_sail = std::exchange(lobby.sail_before, std::nullopt);
  logEvent("set_sail_cancelled", &peer, me, "execute_at_ms", std::to_string(lobby.scheduled_at));
  Body body = encodeBody("action_cancelled", data);
  for (const auto& p : lobby.players)
    if (p->peer) deliver(*p->peer, "action_cancelled", body);
}

void LobbyHub::takeResult(Peer& peer, const Request& request) {
  Player& me = *peer.player_;
  Lobby& lobby = *me.lobby;
  // Late or stray reports are dropped quietly: the program sends them unasked.
  if (!lobby.last_sail || lobby.last_sail->execute_at_ms != request.execute_at_ms) return;
  Sail& sail = *lobby.last_sail;
  // Only seats that were sent the instant may report.
  if (std::find(sail.crew.begin(), sail.crew.end(), me.id) == sail.crew.end()) return;
  SailResult result{me.id, me.username, request.outcome, request.late_ms};
  auto it = std::find_if(sail.results.begin(), sail.results.end(),
                         [&](const SailResult& r) { return r.player_id == me.id; });
  if (it == sail.results.end())
    sail.results.push_back(std::move(result));
  else
    *it = std::move(result);
  broadcastLobby(lobby);
}

// Owner only, and never oneself. A connected target receives "removed" before its seat goes; its
// connection stays open, with no seat.
void LobbyHub::removeMember(Peer& peer, const std::string& player_id) {
  Player& me = *peer.player_;
  Lobby& lobby = *me.lobby;
  if (lobby.owner != &me) return sendError(peer, kOwnerOnly);
  if (player_id == me.id) return sendError(peer, "You cannot remove yourself.");
  auto it = std::find_if(lobby.players.begin(), lobby.players.end(), [&](const auto& p) { return p->id == player_id; });
  if (it == lobby.players.end()) return sendError(peer, "That player is not in this lobby.");
  Player& target = **it;
  const SteadyTime now = clock_.steady();
  // Expired entries are pruned on each removal, so the list holds only removals still in force.
  std::erase_if(lobby.removals, [&](const Removal& r) { return r.until <= now; });
  lobby.removals.push_back({now + kRemovedFor, target.name_key, target.network});
  // The connection's own entry refuses it even under a new name or an exempt network.
  if (Peer* gone = target.peer) {
    std::erase_if(gone->removed_from_, [&](const auto& r) { return r.second <= now; });
    gone->removed_from_.emplace_back(lobby.code, now + kRemovedFor);
    Json data = Json::object();
    data["message"] = kRemoved;
    data["code"] = lobby.code;
    deliver(*gone, "removed", encodeBody("removed", data));
  }
  removePlayer(target, "removed");
}

void LobbyHub::setOpen(Peer& peer, bool open) {
  Player& me = *peer.player_;
  Lobby& lobby = *me.lobby;
  if (lobby.owner != &me) return sendError(peer, kOwnerOnly);
  // Logged only on an actual change, but always broadcast.
  if (lobby.open != open) logEvent(open ? "lobby_opened" : "lobby_closed_to_new", &peer, me);
  lobby.open = open;
  broadcastLobby(lobby);
}

// Requires a seat. Callers check peer.player_ first.
void LobbyHub::leave(Peer& peer) { removePlayer(*peer.player_, "left"); }

Player& LobbyHub::addPlayer(Peer& peer, Lobby& lobby, std::string username) {
  auto player = std::make_unique<Player>();
  player->id = uniquePlayerId();
  player->name_key = foldedName(username);
  player->username = std::move(username);
  // The new seat inherits the connection's last reported game state.
  player->state = peer.state_;  // what this connection reported before still holds
  player->lobby = &lobby;
  Player& ref = *player;
  lobby.players.push_back(std::move(player));
  players_.emplace(ref.id, &ref);
  issueToken(ref);
  // Binding last points peer.player_ at the new seat and records its network.
  bind(peer, ref);
  return ref;
}

// Erasing the old index stops the previous token from working before the new one is stored.
void LobbyHub::issueToken(Player& player) {
  if (!player.token_index.empty()) tokens_.erase(player.token_index);
  do player.token_index = randomHex(kTokenIndexBytes); while (tokens_.count(player.token_index));
  secureRandom(player.token_secret);
  tokens_.emplace(player.token_index, &player);
}

void LobbyHub::removePlayer(Player& player, std::string_view reason) {
  Lobby& lobby = *player.lobby;
  // Logged first, while player and its lobby are still intact. peer may be null for a seat whose
  // grace ran out.
  logEvent("lobby_left", player.peer, player, "reason", reason);
  if (player.peer) player.peer->player_ = nullptr;
  tokens_.erase(player.token_index);
  players_.erase(player.id);
  bool was_owner = lobby.owner == &player;
  // This destroys the Player. From here on only lobby and was_owner are used.
  std::erase_if(lobby.players, [&](const auto& p) { return p.get() == &player; });  // player is gone now
  // An emptied lobby is erased, and `lobby` then dangles, hence the immediate return. Pending
  // expiries and instants for it find nothing later.
  if (lobby.players.empty()) {
    if (options_.log) options_.log->write("lobby_closed", {{"lobby", lobby.code}});
    lobbies_.erase(lobby.code);
    return;
  }
  // Ownership passes to the first seat in join order.
  if (was_owner) lobby.owner = lobby.players.front().get();  // the longest-standing member
  broadcastLobby(lobby);
}

void LobbyHub::bind(Peer& peer, Player& player) {
  peer.player_ = &player;
  player.peer = &peer;
  // An exempt connection leaves the seat's earlier network in place, so removals can still use it.
  if (!peer.network_exempt) player.network = peer.network;
}

// The seat stays for resume_grace. Its Expiry records the new drop count.
void LobbyHub::close(Peer& peer) {
  Player* player = peer.player_;
  if (!player) return;
  peer.player_ = nullptr;
  player->peer = nullptr;
  ++player->drops;
  logEvent("seat_dropped", &peer, *player);
  player->grace_due = clock_.steady() + options_.resume_grace;
  // resume_grace is the same for every seat, and steady time does not go back, so pushing to the
  // back keeps the deque ordered by due.
  expiries_.push_back({player->grace_due, player->id, player->drops});
  broadcastLobby(*player->lobby);
}

// The earlier of the oldest grace and the first sail instant, which are the front of the ordered
// deque and set.
std::optional<std::chrono::steady_clock::time_point> LobbyHub::nextExpiry() const {
  std::optional<std::chrono::steady_clock::time_point> due;
  if (!expiries_.empty()) due = expiries_.front().due;
  if (!instants_.empty() && (!due || instants_.begin()->due < *due)) due = instants_.begin()->due;
  return due;
}

void LobbyHub::expire() {
  auto now = clock_.steady();
  while (!expiries_.empty() && expiries_.front().due <= now) {
    Expiry due = std::move(expiries_.front());
    expiries_.pop_front();
    auto it = players_.find(due.player_id);
    // Skipped when the seat is gone, has reconnected, or dropped again since. A later drop has its
    // own, later entry.
    if (it != players_.end() && !it->second->peer && it->second->drops == due.drop)
      removePlayer(*it->second, "resume grace expired");
  }
  // At each sail's instant the crew is not ready again: the next sail needs everyone anew.
  while (!instants_.empty() && instants_.begin()->due <= now) {
    Instant due = *instants_.begin();
    instants_.erase(instants_.begin());
    auto it = lobbies_.find(due.code);
    // Skipped when the lobby is gone, or its sail number changed through a stop (0) or a newer
    // sail.
    if (it == lobbies_.end() || it->second->sail != due.sail) continue;
    for (auto& p : it->second->players) p->ready = false;
    broadcastLobby(*it->second);
  }
}

// The body is encoded once for all recipients. except spares the member that just got its own
// joined or resumed message.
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
  // A fresh token travels in every joined, created and resumed message, since a resume spends the
  // old one.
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
  // Connection 0 marks an event with no live connection, such as a grace expiry.
  std::uint64_t conn = peer ? peer->connectionId() : 0;
  const std::string& lobby = player.lobby->code;
  if (extra_key.empty())
    options_.log->write(event, conn, {{"lobby", lobby}, {"player", player.id}});
  else
    options_.log->write(event, conn, {{"lobby", lobby}, {"player", player.id}, {extra_key, extra_value}});
}

// Walks every seat. Dropped seats have no peer.
std::size_t LobbyHub::connectedPlayerCount() const {
  std::size_t n = 0;
  for (const auto& [id, player] : players_)
    if (player->peer) ++n;
  return n;
}

Json LobbyHub::lobbyJson(const Lobby& lobby) const {
  const SteadyTime now = clock_.steady();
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
    if (features_ & kPreflight) {
      player["can_click"] = p->state.can_click;
      player["press_by_hand"] = p->state.press_by_hand;
    }
    // Only dropped seats get seat_kept_ms: the remaining grace, clamped at 0 by msUntil.
    if ((features_ & kSeatTimers) && !p->peer) player["seat_kept_ms"] = msUntil(p->grace_due, now);
    players.push_back(std::move(player));
  }
  Json out = Json::object();
  out["code"] = lobby.code;
  out["max_players"] = options_.max_players;
  out["players"] = std::move(players);
  if (features_ & kCrewAdmin) out["open"] = lobby.open;
  if (features_ & kSailResults) {
    // With results served, last_sail is always present, as null before the first sail or after a
    // stop with no earlier one.
    out["last_sail"] = nullptr;
    if (const auto& sail = lobby.last_sail) {
      Json results = Json::array();
      for (const auto& r : sail->results)
        results.push_back({{"player_id", r.player_id}, {"username", r.username}, {"outcome", r.outcome},
                           {"late_ms", r.late_ms}});
      out["last_sail"] = {{"execute_at_ms", sail->execute_at_ms}, {"lead_ms", sail->lead_ms}, {"crew", sail->crew},
                          {"results", std::move(results)}};
    }
  }
  return out;
}

std::string LobbyHub::uniquePlayerId() {
  std::string id;
  // Ids are unique across every lobby because players_ spans them all.
  do id = randomHex(8); while (players_.count(id));
  return id;
}

}  // namespace khv::server
