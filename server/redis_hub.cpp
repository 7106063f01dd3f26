// The cluster hub's link and its scripts' callers: the connection and the cluster's clock, the
// scripts run by their hashes, and each member's requests, one at a time.
#include "redis_hub.h"

#include <openssl/sha.h>

#include "random.h"
#include "redis_hub_parts.h"
#include "redis_scripts.h"
#include "request.h"

namespace khv::server {

namespace asio = boost::asio;
using namespace redis_hub_parts;

namespace {

constexpr int kCreateAttempts = 16;
// Under load a readiness or game-state change waits up to this long for the others of its slot:
// at 2,000 changes/s a sixth less CPU in the cluster, for 1 ms more latency on average. Longer
// slots save little more, and the bursts they make cost the slowest deliveries more than the slot.
constexpr auto kBatchSlot = std::chrono::microseconds(2000);
constexpr std::size_t kClockSamples = 8;
constexpr std::size_t kMaxQueued = 16;  // a member's requests waiting behind its running one

struct LoadedScript {
  std::string text, sha;
};

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

const std::vector<LoadedScript>& loadedScripts() {
  static const std::vector<LoadedScript> all = [] {
    std::string_view bodies[kScriptCount] = {scripts::kCreate, scripts::kJoin,    scripts::kResume,
                                              scripts::kUpdate, scripts::kLeave,   scripts::kDisconnect,
                                              scripts::kRebind, scripts::kTrigger, scripts::kStop,
                                              scripts::kResetReady, scripts::kState, scripts::kSweep};
    std::vector<LoadedScript> out;
    for (auto body : bodies) {
      LoadedScript s;
      s.text = std::string(scripts::kPrelude) + std::string(body);
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(s.text.data()), s.text.size(), digest);
      s.sha = hex(digest, sizeof digest);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// Only the hash of a resume token reaches Redis.
std::string tokenHash(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return hex(digest, sizeof digest);
}

// {status, payload} replies of the scripts that answer with a pair.
std::pair<std::string, std::string> pair(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 2) return {};
  return {text(r->element[0]), text(r->element[1])};
}

Json stateJson(const MemberState& s, bool preflight) {
  Json j = Json::object();
  j["game_status"] = s.game_status;
  j["server_info"] = s.server_info;
  j["selected_city"] = s.selected_city;
  j["routing_policy"] = s.routing_policy;
  if (preflight) {
    j["can_click"] = s.can_click;
    j["press_by_hand"] = s.press_by_hand;
  }
  return j;
}

MemberState memberState(const Json& st) {
  MemberState s;
  s.game_status = st.value("game_status", "closed");
  const Json& info = st.contains("server_info") ? st["server_info"] : Json();
  if (info.is_object()) {
    Json kept = Json::object();  // the wire order, whatever order Redis kept
    kept["ip"] = info.value("ip", Json());
    kept["port"] = info.value("port", Json());
    kept["city"] = info.value("city", Json());
    kept["region"] = info.value("region", Json());
    s.server_info = std::move(kept);
  }
  s.selected_city = st.contains("selected_city") ? st["selected_city"] : Json();
  s.routing_policy = st.value("routing_policy", "off");
  s.can_click = st.contains("can_click") ? st["can_click"] : Json();
  s.press_by_hand = st.value("press_by_hand", false);
  return s;
}

// The members of a player object that the seat's game state renders to, without the braces.
// The game state's members as the seat's player carries them; with preflight, can_click and
// press_by_hand too, which the players then show wherever they were rendered.
std::string stateMembers(const MemberState& s, bool preflight) {
  std::string text = stateJson(s, preflight).dump();
  return text.substr(1, text.size() - 2);
}

}  // namespace

RedisHub::RedisHub(asio::io_context& ioc, HubOptions options, RedisAddress address, HubClock clock)
    : ioc_(ioc),
      options_(options),
      features_(options.legacy_protocol ? 0 : kPreflight | kSailStop | kSailLead | kReadyReset),
      clock_(std::move(clock)),
      prefix_("khv:"),
      node_(randomHex(8)),
      link_(ioc, address),
      tick_timer_(ioc),
      retry_(ioc),
      watch_timer_(ioc) {
  link_.setPushHandler([this](redisReply* r) { onPush(r); });
  link_.setBatching(kBatchSlot, [this] { return nowUs(); });
  connect();
  watch();
}

RedisHub::~RedisHub() {
  life_.reset();  // callbacks that fire while the connections close find no hub
  link_.close();
}

std::function<void(redisReply*)> RedisHub::guard(std::function<void(redisReply*)> f) {
  return [life = std::weak_ptr<int>(life_), f = std::move(f)](redisReply* r) {
    if (life.lock()) f(r);
  };
}

// Serving needs the link and the cluster's time.
bool RedisHub::available() const { return link_.up() && clock_known_; }

std::optional<ClusterGauges> RedisHub::clusterGauges() const {
  ClusterGauges g;
  g.up = link_.up();
  g.pending_commands = link_.pending();
  g.oldest_pending_seconds = std::chrono::duration<double>(link_.oldestPending()).count();
  g.reconnects = connects_ > 0 ? connects_ - 1 : 0;
  g.stalls = stalls_;
  g.nodes_declared_dead = nodes_declared_dead_;
  return g;
}

void RedisHub::connect() {
  std::weak_ptr<int> life = life_;
  link_.connect(
      [this, life] {
        if (!life.lock()) return;
        failures_ = 0;
        ++connects_;
        if (options_.log) options_.log->write("redis_connected", {{"node", node_}});
        link_.subscribe({"SUBSCRIBE", nodeChannel()});  // before any lobby's: a seat needs one of those first
        for (auto& [code, local] : lobbies_) {
          local.sub = Local::Sub::kPending;
          link_.subscribe({"SUBSCRIBE", prefix_ + "ch:" + code});
        }
        // The clock is measured afresh on every connection; serving waits for the first sample.
        clock_samples_.clear();
        clock_known_ = false;
        sampleClock(4, true);
      },
      [this, life] {
        if (!life.lock() || stopping_) return;
        linkDown();
      });
}

void RedisHub::linkDown() {
  was_down_ = true;
  clock_known_ = false;
  for (auto& [code, local] : lobbies_) {
    local.sub = Local::Sub::kNone;
    for (auto& w : std::exchange(local.waiters, {})) w(false);
  }
  backOff();
}

// TIME on the link: the sample with the least round trip of the last few gives the
// offset from this node's steady clock to Redis's, so neither its wall clock nor a slow answer
// moves the cluster's time by more than half that round trip.
void RedisHub::sampleClock(int more, bool connecting) {
  auto sent = clock_.steady();
  link_.command({"TIME"}, guard([this, sent, more, connecting](redisReply* r) {
                 if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return;
                 auto got = clock_.steady();
                 auto us = [](std::chrono::steady_clock::time_point t) {
                   return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
                 };
                 std::int64_t redis_us = std::stoll(text(r->element[0])) * 1'000'000 + std::stoll(text(r->element[1]));
                 ClockSample sample{us(got) - us(sent), redis_us - (us(sent) + us(got)) / 2};
                 if (clock_samples_.size() == kClockSamples) clock_samples_.erase(clock_samples_.begin());
                 clock_samples_.push_back(sample);
                 clock_offset_us_ = std::min_element(clock_samples_.begin(), clock_samples_.end(), [](auto& a, auto& b) {
                                      return a.rtt_us < b.rtt_us;
                                    })->offset_us;
                 clock_known_ = true;
                 next_clock_sample_ = got + kClockEvery;
                 if (more > 1) return sampleClock(more - 1, connecting);
                 if (connecting) onReconnected();
               }));
}

std::int64_t RedisHub::nowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_.steady().time_since_epoch()).count() +
         clock_offset_us_;
}

void RedisHub::stop() {
  if (stopping_) return;
  stopping_ = true;
  tick_timer_.cancel();
  watch_timer_.cancel();
  retry_.cancel();
  for (auto& [code, local] : lobbies_)
    if (local.reset_timer) local.reset_timer->cancel();
  // The seats' disconnects are queued on the link; closing after their answers keeps them.
  link_.command({"PING"}, guard([this](redisReply*) { link_.close(); }));
}

void RedisHub::eval(int script, std::vector<std::string> args, Reply then, bool batched) {
  const LoadedScript& s = loadedScripts()[script];
  auto argv = std::make_shared<std::vector<std::string>>();
  argv->reserve(args.size() + 4);
  *argv = {"EVALSHA", s.sha, "0", prefix_};
  for (auto& a : args) argv->push_back(std::move(a));
  link_.command(*argv, guard([this, argv, script, then = std::move(then)](redisReply* r) mutable {
                 if (r && r->type == REDIS_REPLY_ERROR && text(r).rfind("NOSCRIPT", 0) == 0) {
                   // A restarted Redis has forgotten the scripts: send this one whole, once.
                   (*argv)[0] = "EVAL";
                   (*argv)[1] = loadedScripts()[script].text;
                   return link_.command(*argv, guard(std::move(then)));
                 }
                 if (r && r->type == REDIS_REPLY_ERROR)
                   if (options_.log) options_.log->write("redis_script_failed", {{"error", text(r)}});
                 then(r);
               }),
               batched);
}

void RedisHub::open(Peer& peer) {
  auto m = std::make_shared<Member>();
  m->peer = &peer;
  members_[&peer] = m;
  deliver(peer, "connected", connectedBody(options_, features_, nowMs()));
}

void RedisHub::deliver(Peer& peer, std::string_view type, const Body& body) {
  if (options_.metrics) options_.metrics->messageOut(type);
  peer.deliver(body);
}

bool RedisHub::seated(const Peer& peer) const {
  auto it = members_.find(const_cast<Peer*>(&peer));
  return it != members_.end() && !it->second->code.empty();
}

std::size_t RedisHub::playerCount() const {
  std::size_t n = 0;
  for (const auto& [code, local] : lobbies_) n += local.members.size();
  return n;
}

void RedisHub::receive(Peer& peer, std::string_view text) {
  auto it = members_.find(&peer);
  if (it == members_.end()) return;
  auto& m = it->second;
  auto parsed = parseEnvelope(text);
  auto* in = std::get_if<Inbound>(&parsed);
  if (options_.metrics)
    options_.metrics->messageIn(in ? inboundTypeLabel(typeServed(in->type, features_) ? in->type : "") : "invalid");
  if (in && in->type == "time_sync") {
    // Answered now, ahead of requests waiting on Redis: it measures the clock, not the queue.
    auto read = readRequest(*in);
    if (auto* r = std::get_if<Request>(&read)) return deliver(peer, "time_sync", timeSyncReply(*r, nowUs()));
  }
  if (m->inbox.size() >= kMaxQueued) return sendError(*m, kUnavailable);
  m->inbox.push_back(std::move(parsed));  // parsed once, here
  process(m);
}

void RedisHub::process(const std::shared_ptr<Member>& m) {
  while (m->peer && !m->busy && !m->inbox.empty()) {
    auto parsed = std::move(m->inbox.front());
    m->inbox.pop_front();
    handle(m, std::move(parsed));
  }
}

void RedisHub::done(const std::shared_ptr<Member>& m) {
  m->busy = false;
  process(m);
}

void RedisHub::handle(const std::shared_ptr<Member>& m, Parsed parsed) {
  using Kind = Request::Kind;
  if (auto* error = std::get_if<ProtocolError>(&parsed)) return sendError(*m, error->message);
  auto read = readRequest(std::get<Inbound>(parsed), features_);
  if (auto* error = std::get_if<std::string>(&read)) return sendError(*m, *error);
  Request& r = std::get<Request>(read);
  if (r.kind == Kind::kTimeSync) return deliver(*m->peer, "time_sync", timeSyncReply(r, nowUs()));
  if (r.needsSeat() && m->code.empty()) return sendError(*m, "Not in a lobby.");
  // Taking its seat back after the cluster took this node for lost: the seat is the member's still.
  if (!available() || (r.needsSeat() && m->rebinding)) return sendError(*m, kUnavailable);
  if (r.kind == Kind::kJoin && !chargeJoin(options_, *m->peer, clock_.steady())) return sendError(*m, kTooManyJoins);
  m->busy = true;
  switch (r.kind) {
    case Kind::kCreate:
      return create(m, std::move(r.username), 0);
    case Kind::kJoin:
      return join(m, r.code, std::move(r.username));
    case Kind::kResume:
      return resume(m, r.token);
    case Kind::kLeave:
      return leave(m);
    case Kind::kTrigger:
      return trigger(m, r.action, r.lead_ms.value_or(options_.sail_lead.count()));
    case Kind::kStop:
      return stopSail(m);
    case Kind::kReady:
      return update(m, r.ready ? "1" : "0");
    default:
      applyToState(r, m->state);
      return update(m, "");
  }
}

std::string RedisHub::newSession() { return node_ + "." + std::to_string(++sessions_); }

// The seat this member leaves when it takes another: code, pid, sid (empty when none).
std::vector<std::string> RedisHub::seatArgs(const Member& m) const { return {m.code, m.pid, m.sid}; }

// A new seat's arguments for the create and join scripts, then the seat it leaves.
std::vector<std::string> RedisHub::newSeatArgs(const Member& m, const Seat& s, const std::string& username,
                                               const std::string& token) const {
  std::vector<std::string> args = {s.code, s.pid, Json(username).dump(), tokenHash(token), node_, s.sid,
                                   stateMembers(m.state, features_ & kPreflight)};
  for (auto& a : seatArgs(m)) args.push_back(a);
  return args;
}

// The join's own: the lobby's capacity, then the name as names are compared.
std::vector<std::string> RedisHub::joinArgs(const Member& m, const Seat& s, const std::string& username,
                                            const std::string& token) const {
  auto args = newSeatArgs(m, s, username, token);
  args.push_back(std::to_string(options_.max_players));
  args.push_back(foldedName(username));
  return args;
}

void RedisHub::withChannel(const std::shared_ptr<Member>& m, const std::string& code, std::function<void()> then,
                           std::function<void()> failed) {
  ++lobbies_[code].pending;
  subscribe(code, [this, m, code, then = std::move(then), failed = std::move(failed)](bool ok) {
    if (ok) return then();
    --lobbies_[code].pending;
    release(code);
    if (failed) failed();
    sendError(*m, kUnavailable);
    done(m);
  });
}

void RedisHub::create(const std::shared_ptr<Member>& m, std::string username, int attempt) {
  std::string code = randomLobbyCode();
  withChannel(m, code, [this, m, code, username = std::move(username), attempt]() mutable {
    Seat s{code, randomHex(8), newSession()};
    std::string token = randomHex(24);
    auto args = newSeatArgs(*m, s, username, token);
    args.push_back(foldedName(username));
    eval(kCreate, std::move(args), [this, m, s, token, username, attempt](redisReply* r) mutable {
      --lobbies_[s.code].pending;
      if (isNil(r) && attempt + 1 < kCreateAttempts) {
        release(s.code);  // the code is taken: draw another
        return create(m, std::move(username), attempt + 1);
      }
      if (!r || r->type != REDIS_REPLY_STRING) {
        release(s.code);
        if (m->peer) sendError(*m, kUnavailable);
        return done(m);
      }
      seat(m, s, token, text(r), "lobby_created");
      done(m);
    });
  });
}

void RedisHub::join(const std::shared_ptr<Member>& m, const std::string& code, std::string username) {
  // The attempt was charged before this: what the script finds wrong with it is a guess's cost,
  // anything else costs nothing.
  auto refund = [this, m] {
    if (m->peer) refundJoin(options_, *m->peer);
  };
  withChannel(m, code, [this, m, code, username = std::move(username), refund] {
    Seat s{code, randomHex(8), newSession()};
    std::string token = randomHex(24);
    eval(kJoin, joinArgs(*m, s, username, token), [this, m, s, token, refund](redisReply* r) {
      --lobbies_[s.code].pending;
      auto [status, payload] = pair(r);
      if (status != "err") refund();
      if (status == "ok") {
        seat(m, s, token, payload, "lobby_joined");
      } else if (status == "same") {
        // Already seated here: the name changed, the seat and its token did not.
        auto st = LobbyState::parse(payload);
        if (m->peer && st) {
          Json data = Json::object();
          data["player_id"] = m->pid;
          data["resume_token"] = m->token;
          m->seen = std::max(m->seen, st->v);
          deliver(*m->peer, "lobby_joined", lobbyBody("lobby_joined", data, render(s.code, *st)));
        }
      } else {
        release(s.code);
        if (m->peer) sendError(*m, status == "err" ? payload : kUnavailable);
      }
      done(m);
    });
  }, refund);
}

void RedisHub::resume(const std::shared_ptr<Member>& m, const std::string& token) {
  std::string hash = tokenHash(token);
  link_.command({"GET", prefix_ + "token:" + hash}, guard([this, m, hash](redisReply* r) {
                 if (!r || r->type == REDIS_REPLY_ERROR) {
                   if (m->peer) sendError(*m, kUnavailable);
                   return done(m);
                 }
                 std::string ref = text(r);
                 auto bar = ref.find('|');
                 if (isNil(r) || bar == std::string::npos) {
                   if (m->peer) sendError(*m, "Session expired.");
                   return done(m);
                 }
                 std::string code = ref.substr(0, bar);
                 withChannel(m, code, [this, m, hash, code, pid = ref.substr(bar + 1)] {
                   Seat s{code, pid, newSession()};
                   std::string fresh = randomHex(24);  // the token just used is spent
                   std::vector<std::string> args = {hash, node_, s.sid, tokenHash(fresh)};
                   for (auto& a : seatArgs(*m)) args.push_back(a);
                   eval(kResume, std::move(args), [this, m, s, fresh](redisReply* r2) {
                     --lobbies_[s.code].pending;
                     if (!r2 || r2->type != REDIS_REPLY_STRING) {
                       release(s.code);
                       if (m->peer) sendError(*m, isNil(r2) ? "Session expired." : kUnavailable);
                       return done(m);
                     }
                     seat(m, s, fresh, text(r2), "session_resumed");
                     done(m);
                   });
                 });
               }));
}

void RedisHub::seat(const std::shared_ptr<Member>& m, const Seat& s, const std::string& token,
                    const std::string& lobby, std::string_view type) {
  auto st = LobbyState::parse(lobby);
  if (!m->peer) {
    // The connection went while the script ran: the seat waits for a resume like any other.
    disconnectSeat(s);
    release(s.code);
    return;
  }
  if (!st) return release(s.code);
  unseat(*m);  // the script has left the old seat already
  m->code = s.code;
  m->pid = s.pid;
  m->sid = s.sid;
  m->token = token;
  std::int64_t v = st->v;
  m->seen = v;
  if (type == "session_resumed") {
    // The seat's game state as the cluster kept it: read back from its rendered player, once.
    if (int i = st->seatIndex(s.pid); i >= 0) {
      Json p = Json::parse(st->players[static_cast<std::size_t>(i)], nullptr, false);
      if (p.is_object()) m->state = memberState(p);
    }
  }
  Local& local = lobbies_[s.code];
  // The first local member's answer is the state this node's seat changes are laid over.
  bool base = local.members.empty() && local.v < v;
  if (base) {
    local.v = v;
    local.state = *st;
  }
  local.members.push_back(m);
  Json data = Json::object();
  data["player_id"] = s.pid;
  data["resume_token"] = token;
  logEvent(type, *m);
  deliver(*m->peer, type, lobbyBody(type, data, render(s.code, *st)));
  // A resumed member gets the pending Set Sail; one who joins after it was set does not sail.
  if (type == "session_resumed") offerSail(*m, *st);
  else m->sail_at = st->sched_at;
  if (local.v > v) {
    // A newer state came over pub/sub before this answer.
    m->seen = local.v;
    deliver(*m->peer, "lobby_updated", lobbyBody("lobby_updated", Json::object(), render(s.code, local.state)));
  }
  armReset(s.code, local.state.sched_at);
  if (base) replayEarly(s.code);
}

void RedisHub::endLostLobby(Member& m) {
  unseat(m);
  sendError(m, "Session expired.");
  if (Peer* peer = std::exchange(m.peer, nullptr)) {
    members_.erase(peer);
    peer->evict(kCloseServiceRestart);
  }
}

void RedisHub::unseat(Member& m) {
  if (m.code.empty()) return;
  std::string code = std::exchange(m.code, {});
  m.pid.clear();
  m.sid.clear();
  m.token.clear();
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return;
  std::erase_if(it->second.members, [&](const auto& p) { return p.get() == &m; });
  release(code);
}

void RedisHub::update(const std::shared_ptr<Member>& m, const std::string& ready) {
  std::string code = m->code;
  ++lobbies_[code].updating;
  eval(kUpdate, {code, m->pid, m->sid, ready, stateMembers(m->state, features_ & kPreflight)}, [this, m, code](redisReply* r) {
    auto it = lobbies_.find(code);
    if (it != lobbies_.end()) --it->second.updating;
    // The change reaches this node's members, this one too, from the answer; other nodes get it published.
    std::optional<LobbyState> st;
    if (r && r->type == REDIS_REPLY_STRING) st = LobbyState::parse(std::string_view(r->str, r->len));
    if (isNil(r)) seatLost(m, "Not in a lobby.");
    else if (!st) sendError(*m, kUnavailable);
    if (st) {
      take(code, std::move(*st));
    } else if (it != lobbies_.end() && it->second.updating == 0) {
      replayEarly(code);  // a gap this answer might have filled stays one: it asks for the whole state
    }
    done(m);
  }, true);
}

// The trigger's and the stop's answer: {'ok', instant} logged as this event, or the error.
RedisHub::Reply RedisHub::sailAnswer(const std::shared_ptr<Member>& m, std::string_view event) {
  return [this, m, event](redisReply* r) {
    auto [status, payload] = pair(r);
    if (status == "ok") logEvent(event, *m, "execute_at_ms", payload);
    else if (status == "err" && payload == "Not in a lobby.") seatLost(m, payload);
    else sendError(*m, status == "err" ? payload : kUnavailable);
    done(m);
  };
}

void RedisHub::trigger(const std::shared_ptr<Member>& m, const std::string& action, std::int64_t lead_ms) {
  eval(kTrigger, {m->code, m->pid, m->sid, action, std::to_string(lead_ms)}, sailAnswer(m, "set_sail_scheduled"));
}

void RedisHub::stopSail(const std::shared_ptr<Member>& m) {
  eval(kStop, {m->code, m->pid, m->sid}, sailAnswer(m, "set_sail_cancelled"));
}

void RedisHub::leave(const std::shared_ptr<Member>& m) {
  Seat s = m->seat();
  logEvent("lobby_left", *m, "reason", "left");
  unseat(*m);  // nothing more of this lobby reaches the member
  eval(kLeave, {s.code, s.pid, s.sid}, [this, m](redisReply* r) {
    if (isError(r) && m->peer) sendError(*m, kUnavailable);
    done(m);
  });
}

void RedisHub::close(Peer& peer) {
  auto it = members_.find(&peer);
  if (it == members_.end()) return;
  auto m = it->second;
  members_.erase(it);
  m->peer = nullptr;
  m->inbox.clear();
  if (m->code.empty()) return;
  logEvent("seat_dropped", *m);
  Seat s = m->seat();
  unseat(*m);
  disconnectSeat(s);
}

void RedisHub::disconnectSeat(const Seat& s) {
  eval(kDisconnect, {s.code, s.pid, s.sid, std::to_string(options_.resume_grace.count())}, [this, s](redisReply* r) {
    // Until Redis has it, the seat shows connected; it is sent again once Redis is back.
    if (isError(r)) lost_disconnects_.push_back(s);
  });
}

void RedisHub::logEvent(std::string_view event, const Member& m, std::string_view key, std::string_view value) {
  if (!options_.log) return;
  std::uint64_t conn = m.peer ? m.peer->connectionId() : 0;
  if (key.empty())
    options_.log->write(event, conn, {{"lobby", m.code}, {"player", m.pid}});
  else
    options_.log->write(event, conn, {{"lobby", m.code}, {"player", m.pid}, {key, value}});
}

void RedisHub::sendError(Member& m, std::string_view message) {
  if (!m.peer) return;
  Json data = Json::object();
  data["message"] = message;
  deliver(*m.peer, "error", encodeBody("error", data));
}

}  // namespace khv::server
