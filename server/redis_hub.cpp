#include "redis_hub.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>

#include <charconv>
#include <optional>
#include <random>

#include "random.h"
#include "redis_scripts.h"
#include "request.h"

namespace khv::server {

namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::milliseconds(500);  // heartbeat and sweep
constexpr std::int64_t kNodeTimeoutMs = 3000;           // six missed heartbeats: the node is gone
constexpr int kSweepBatch = 200;
constexpr int kCreateAttempts = 16;
constexpr const char* kUnavailable = "Server unavailable, try again.";
// An answer overdue this long means Redis stalled: the link goes, so requests fail at once
// instead of waiting and queueing without bound. With the watch's period, found within 2 s.
constexpr auto kStallLimit = std::chrono::milliseconds(1500);
constexpr auto kWatch = std::chrono::milliseconds(250);
constexpr auto kClockEvery = std::chrono::seconds(1);
// Under load a readiness or game-state change waits up to this long for the others of its slot:
// at 2,000 changes/s a sixth less CPU in the cluster, for 1 ms more latency on average. Longer
// slots save little more, and the bursts they make cost the slowest deliveries more than the slot.
constexpr auto kBatchSlot = std::chrono::microseconds(2000);
constexpr std::size_t kClockSamples = 8;
constexpr std::size_t kMaxQueued = 16;  // a member's requests waiting behind its running one

enum Script { kCreate, kJoin, kResume, kUpdate, kLeave, kDisconnect, kRebind, kTrigger, kStop, kState, kSweep, kScriptCount };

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
                                              scripts::kState,  scripts::kSweep};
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

std::string text(const redisReply* r) { return replyText(r); }
bool isNil(const redisReply* r) { return r && r->type == REDIS_REPLY_NIL; }
bool isError(const redisReply* r) { return !r || r->type == REDIS_REPLY_ERROR; }
// {status, payload} replies of the scripts that answer with a pair.
std::pair<std::string, std::string> pair(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 2) return {};
  return {text(r->element[0]), text(r->element[1])};
}

Json stateJson(const MemberState& s) {
  Json j = Json::object();
  j["game_status"] = s.game_status;
  j["server_info"] = s.server_info;
  j["selected_city"] = s.selected_city;
  j["routing_policy"] = s.routing_policy;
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
  return s;
}

// The members of a player object that the seat's game state renders to, without the braces.
std::string stateMembers(const MemberState& s) {
  std::string text = stateJson(s).dump();
  return text.substr(1, text.size() - 2);
}

// {"type":T,"data":{FIELDS..,"lobby":LOBBY}}, the lobby's text as it stands.
Body lobbyBody(std::string_view type, const Json& fields, const std::string& lobby) {
  // Built in one piece: one is sent for every change.
  std::string data = fields.is_object() && !fields.empty() ? fields.dump() : std::string();
  std::string out;
  out.reserve(type.size() + data.size() + lobby.size() + 32);
  out.append("{\"type\":").append(Json(std::string(type)).dump()).append(",\"data\":{");
  if (!data.empty()) out.append(data, 1, data.size() - 2).append(",");
  out.append("\"lobby\":").append(lobby).append("}}");
  return std::make_shared<const std::string>(std::move(out));
}

std::int64_t number(std::string_view text) {
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

// A lobby state as the scripts publish and answer it: what a node needs to route it, and the
// players already rendered as clients see them. A seat change brings one seat's player, to be
// laid over the state one version older.
struct RedisHub::LobbyState {
  struct SeatRef {
    std::string pid, sid;
    bool on = false;
  };
  bool sail = false;  // a Set Sail, which keeps the version
  bool stop = false;  // a Set Sail stopped, as does that; `except` is who stopped it
  bool seat_change = false;
  std::string code;    // a seat change's lobby, as it comes on the node's own channel
  std::string except;
  std::int64_t v = 0;
  std::int64_t sched_at = 0;  // 0: none set
  std::string sched_action;
  std::vector<SeatRef> seats;
  std::vector<std::string> players;  // each as clients see it, in seat order

  int seatIndex(std::string_view pid) const {
    for (std::size_t i = 0; i < seats.size(); ++i)
      if (seats[i].pid == pid) return static_cast<int>(i);
    return -1;
  }
  const SeatRef* seat(const std::string& pid) const {
    int i = seatIndex(pid);
    return i < 0 ? nullptr : &seats[static_cast<std::size_t>(i)];
  }
  std::string playersJson() const {
    std::size_t n = 2;
    for (const auto& p : players) n += p.size() + 1;
    std::string out;
    out.reserve(n);
    out += '[';
    for (std::size_t i = 0; i < players.size(); ++i) {
      if (i) out += ',';
      out += players[i];
    }
    out += ']';
    return out;
  }
  // KIND|EXCEPT|V|SCHED_AT|SCHED_ACTION|ID,SESSION,ON,LENGTH;...\nPLAYERS
  static std::optional<LobbyState> parse(std::string_view text) {
    auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view head = text.substr(0, eol), field[6];
    for (int i = 0; i < 5; ++i) {
      auto bar = head.find('|');
      if (bar == std::string_view::npos) return std::nullopt;
      field[i] = head.substr(0, bar);
      head.remove_prefix(bar + 1);
    }
    field[5] = head;
    LobbyState st;
    st.sail = field[0] == "sail";
    st.stop = field[0] == "stop";
    st.seat_change = field[0] == "seat";
    (st.seat_change ? st.code : st.except) = std::string(field[1]);
    st.v = number(field[2]);
    st.sched_at = number(field[3]);
    st.sched_action = std::string(field[4]);
    std::string_view body = text.substr(eol + 1);
    // A whole lobby is [P1,P2,..]; a seat change is its one player.
    if (!st.seat_change) {
      if (body.size() < 2 || body.front() != '[' || body.back() != ']') return std::nullopt;
      body = body.substr(1, body.size() - 2);
    }
    for (std::string_view rest = field[5]; !rest.empty();) {
      auto semi = rest.find(';');
      std::string_view one = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto a = one.find(','), b = a == std::string_view::npos ? a : one.find(',', a + 1);
      auto c = b == std::string_view::npos ? b : one.find(',', b + 1);
      if (c == std::string_view::npos) return std::nullopt;
      st.seats.push_back({std::string(one.substr(0, a)), std::string(one.substr(a + 1, b - a - 1)),
                          one.substr(b + 1, c - b - 1) == "1"});
      auto length = static_cast<std::size_t>(number(one.substr(c + 1)));
      if (!st.players.empty()) {
        if (body.empty() || body.front() != ',') return std::nullopt;
        body.remove_prefix(1);
      }
      if (length > body.size()) return std::nullopt;
      st.players.emplace_back(body.substr(0, length));
      body.remove_prefix(length);
    }
    if (!body.empty() || (st.seat_change && st.seats.size() != 1)) return std::nullopt;
    return st;
  }
};


// One local connection and the seat it holds, if any. Its requests run one at a time, in order.
struct RedisHub::Member {
  Peer* peer = nullptr;  // null once the connection closed
  MemberState state;
  std::string code, pid, sid;
  std::string token;  // in the clear only here, to hand to the client; Redis holds its hash
  std::int64_t seen = 0;
  std::deque<Parsed> inbox;
  bool busy = false;
  bool rebinding = false;
  std::int64_t sail_at = 0;  // the instant of the last "action_scheduled" this member got
  std::int64_t stopped_at = 0;  // the last instant it was told was stopped
  Seat seat() const { return {code, pid, sid}; }
};

struct RedisHub::Local {
  enum class Sub { kNone, kPending, kOn, kLeaving };
  std::int64_t v = 0;
  LobbyState state;
  std::vector<std::shared_ptr<Member>> members;
  int pending = 0;  // requests that subscribed and wait for their script
  Sub sub = Sub::kNone;
  std::vector<std::function<void(bool)>> waiters;
  std::deque<LobbyState> early;  // seat changes with no state yet to lay them over
  bool catching_up = false;
  int updating = 0;  // this node's seat changes not answered yet: one of them may be a gap's missing version
};

RedisHub::RedisHub(asio::io_context& ioc, HubOptions options, RedisAddress address, HubClock clock)
    : ioc_(ioc),
      options_(options),
      features_(options.legacy_protocol ? 0 : kSailStop | kSailLead),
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

// Redis's async client has no timeouts: this watch drops the link when an answer is overdue
// (an idle link is pinged so it always has one coming), keeps the clock sampled, and runs
// whether or not the link is up.
void RedisHub::watch() {
  if (stopping_) return;
  if (link_.oldestPending() > kStallLimit) {
    ++stalls_;
    if (options_.log) options_.log->write("redis_stalled", {{"node", node_}, {"pending", link_.pending()}});
    // Connecting or up: either way it goes now. A link already down is waiting for its retry.
    bool open = link_.open();
    link_.close();  // every waiting request gets its answer now: unavailable
    if (open) linkDown();
  } else {
    if (link_.up() && link_.pending() == 0) link_.command({"PING"}, [](redisReply*) {}, true);
    if (link_.up() && clock_known_ && clock_.steady() >= next_clock_sample_) {
      next_clock_sample_ = clock_.steady() + kClockEvery;
      sampleClock(1, false);
    }
  }
  watch_timer_.expires_after(kWatch);
  watch_timer_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
    if (!ec && life.lock()) watch();
  });
}

// Retries at 100 ms, doubling to 2 s, with jitter so nodes do not come back in step. The cap
// stays under the heartbeat timeout, so after an outage every node is back before the first
// one back could take the others for dead.
void RedisHub::backOff() {
  if (failures_ == 0 && options_.log) options_.log->write("redis_unreachable", {{"retrying", true}});
  auto delay = std::min<std::int64_t>(2000, 100LL << std::min(failures_, 6));
  ++failures_;
  static thread_local std::mt19937 jitter{std::random_device{}()};
  delay = delay / 2 + std::uniform_int_distribution<std::int64_t>(0, delay / 2)(jitter);
  retry_.expires_after(std::chrono::milliseconds(delay));
  retry_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
    if (ec || !life.lock() || stopping_) return;
    connect();
  });
}

// The link is up and the clock known: catch up on what changed meanwhile, and start the heartbeat.
void RedisHub::onReconnected() {
  if (stopping_) return;
  if (!sweeping_) {
    sweeping_ = true;
    tick();
  }
  if (!was_down_) return;
  was_down_ = false;
  for (const Seat& s : std::exchange(lost_disconnects_, {})) disconnectSeat(s);
  for (auto& [code, local] : lobbies_) catchUp(code);
}

// The lobby's whole state, asked for after being cut off or when a seat change finds a gap.
void RedisHub::catchUp(const std::string& code) {
  Local& local = lobbies_[code];
  if (local.catching_up) return;  // a link that dropped since has answered it already, with nothing
  local.catching_up = true;
  eval(kState, {code}, [this, code](redisReply* r) {
    auto it = lobbies_.find(code);
    if (it == lobbies_.end()) return;
    it->second.catching_up = false;
    if (!r || r->type == REDIS_REPLY_ERROR) return;
    if (isNil(r)) {
      // The lobby is gone from Redis (a restart without persistence): its seats with it.
      for (auto m : std::vector(it->second.members)) endLostLobby(*m);
      return;
    }
    // Whatever came over the channel while cut off, the pending Set Sail included.
    if (auto st = LobbyState::parse(text(r))) apply(code, std::move(*st), true);
  });
}

void RedisHub::tick() {
  if (stopping_) return;
  eval(kSweep, {node_, std::to_string(kNodeTimeoutMs), std::to_string(options_.resume_grace.count()),
                std::to_string(kSweepBatch)},
       [this](redisReply* r) {
         if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 4) return;
         if (options_.log && r->element[2]->integer > 0)
           options_.log->write("seats_expired", {{"count", r->element[2]->integer}});
         if (r->element[1]->integer > 0) {
           nodes_declared_dead_ += static_cast<std::uint64_t>(r->element[1]->integer);
           if (options_.log) options_.log->write("nodes_lost", {{"count", r->element[1]->integer}});
         }
         dropped_ = static_cast<std::size_t>(r->element[3]->integer);
         if (r->element[0]->integer == 1 && !members_.empty()) {
           if (options_.log) options_.log->write("node_taken_for_lost", {{"node", node_}});
           // Listed anew while holding members: the cluster took this node for lost. Take the seats back.
           for (auto& [peer, m] : members_)
             if (!m->code.empty()) rebind(m);
         }
       });
  tick_timer_.expires_after(kTick);
  tick_timer_.async_wait([this, life = std::weak_ptr<int>(life_)](boost::system::error_code ec) {
    if (ec || !life.lock()) return;
    if (!link_.up()) {
      sweeping_ = false;  // starts again on reconnect
      return;
    }
    tick();
  });
}

void RedisHub::stop() {
  if (stopping_) return;
  stopping_ = true;
  tick_timer_.cancel();
  watch_timer_.cancel();
  retry_.cancel();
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
                                   stateMembers(m.state)};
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

// The script found this session no longer holding its seat while the member still thinks it
// does: the cluster took this node for lost. Take the seat back; the member may try again.
void RedisHub::seatLost(const std::shared_ptr<Member>& m, std::string_view otherwise) {
  if (m->code.empty()) return sendError(*m, otherwise);
  rebind(m);
  sendError(*m, kUnavailable);
}

void RedisHub::update(const std::shared_ptr<Member>& m, const std::string& ready) {
  std::string code = m->code;
  ++lobbies_[code].updating;
  eval(kUpdate, {code, m->pid, m->sid, ready, stateMembers(m->state)}, [this, m, code](redisReply* r) {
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

void RedisHub::rebind(const std::shared_ptr<Member>& m) {
  if (m->rebinding || m->code.empty()) return;
  m->rebinding = true;
  Seat s = m->seat();
  eval(kRebind, {s.code, s.pid, s.sid, node_}, [this, m, s](redisReply* r) {
    m->rebinding = false;
    if (!r || r->type == REDIS_REPLY_ERROR) return;  // tried again when the next state shows the seat lost
    if (m->sid != s.sid) return;
    // Whichever comes first after Redis lost its data, this answer or the catch-up, ends the session.
    if (r->type == REDIS_REPLY_INTEGER) return endLostLobby(*m);
    if (isNil(r)) {
      unseat(*m);
      if (m->peer) sendError(*m, "Session expired.");
      return;
    }
    // Taken back: a changed lobby comes over the channel; the Set Sail set meanwhile comes now,
    // as the script may have found the seat already ours and published nothing.
    if (auto st = LobbyState::parse(text(r)); st && m->peer) offerSail(*m, *st);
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

void RedisHub::offerSail(Member& m, const LobbyState& st) {
  std::int64_t at = st.sched_at;
  if (!m.peer || at == 0 || at == m.sail_at || at <= nowMs()) return;
  m.sail_at = at;
  Json d = Json::object();
  d["action"] = st.sched_action;
  d["execute_at_ms"] = at;
  deliver(*m.peer, "action_scheduled", encodeBody("action_scheduled", d));
}

void RedisHub::cancelSail(Member& m, const LobbyState& st) {
  if (!st.stop || !m.peer || m.sail_at <= nowMs() || m.sail_at == m.stopped_at) return;
  m.stopped_at = m.sail_at;
  Json by = nullptr;
  if (int i = st.seatIndex(st.except); i >= 0) {
    Json p = Json::parse(st.players[static_cast<std::size_t>(i)], nullptr, false);
    if (p.is_object()) by = p.value("username", Json());
  }
  Json d = Json::object();
  d["action"] = "set_sail";
  d["execute_at_ms"] = m.sail_at;
  d["by_player_id"] = st.except;
  d["by_username"] = by;
  deliver(*m.peer, "action_cancelled", encodeBody("action_cancelled", d));
}

// A lobby state from the channel or a catch-up. The version orders lobby changes; a Set Sail
// keeps the version, so a state as new as the last one may still bring a schedule. A catch-up
// walks the seats even when nothing is newer: a rebind or a Set Sail offer cut short by the
// links going again is only taken up here.
void RedisHub::apply(const std::string& code, LobbyState st, bool catch_up) {
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return;
  Local& local = it->second;
  std::int64_t v = st.v;
  if (v < local.v || (v == local.v && !catch_up && !st.sail && !st.stop && st.sched_at == local.state.sched_at)) return;
  bool changed = v > local.v;
  local.v = v;
  local.state = std::move(st);
  fanOut(code, changed, catch_up);
}

// The lobby's state as it now stands reaches its members on this node.
void RedisHub::fanOut(const std::string& code, bool changed, bool catch_up) {
  Local& local = lobbies_.at(code);
  // Unseating the last member below would free the lobby under this walk while its
  // subscription is down: hold it until the walk is done.
  ++local.pending;
  std::int64_t v = local.v;
  const std::string& except = local.state.except;
  Body body;
  for (auto m : std::vector(local.members)) {
    // A member seated by a newer answer than this state: the state predates its seat.
    if (m->seen > v || !m->peer) continue;
    const LobbyState::SeatRef* mine = local.state.seat(m->pid);
    if (!mine) {
      unseat(*m);  // left, or its grace ran out while the cluster took this node for lost
      continue;
    }
    if (mine->sid != m->sid) {
      if (mine->on) {
        // Resumed through another connection, here or on another node.
        unseat(*m);
        if (m->peer) {
          Peer* peer = std::exchange(m->peer, nullptr);
          members_.erase(peer);
          Json d = Json::object();
          d["message"] = "Session resumed elsewhere.";
          deliver(*peer, "error", encodeBody("error", d));
          peer->evict(kCloseResumedElsewhere);
        }
      } else {
        rebind(m);
      }
      continue;
    }
    if (changed && m->seen < v && m->pid != except) {
      if (!body) body = lobbyBody("lobby_updated", Json::object(), render(code, local.state));
      deliver(*m->peer, "lobby_updated", body);
    }
    m->seen = std::max(m->seen, v);
    offerSail(*m, local.state);
    cancelSail(*m, local.state);
  }
  replayEarly(code, catch_up);
  --lobbies_.at(code).pending;
  release(code);
}

void RedisHub::take(const std::string& code, LobbyState st) {
  st.seat_change ? applySeatChange(code, std::move(st)) : apply(code, std::move(st));
}

// A seat change over the state one version older; kept while there is none yet, and a gap
// (changes missed while cut off) asks for the whole state.
void RedisHub::applySeatChange(const std::string& code, LobbyState change) {
  constexpr std::size_t kMaxEarly = 64;
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return;
  Local& local = it->second;
  if (change.v <= local.v) return;
  int i = local.v + 1 == change.v ? local.state.seatIndex(change.seats[0].pid) : -1;
  if (i < 0) {
    if (local.early.size() == kMaxEarly) local.early.pop_front();
    local.early.push_back(std::move(change));
    if (local.v > 0 && local.updating == 0) catchUp(code);
    return;
  }
  // Laid over in place: the rest of the lobby is as it was.
  auto at = static_cast<std::size_t>(i);
  LobbyState& st = local.state;
  st.seats[at] = std::move(change.seats[0]);
  st.players[at] = std::move(change.players[0]);
  st.v = local.v = change.v;
  st.sail = st.stop = false;
  st.except = std::move(change.except);
  fanOut(code, true, false);
}

void RedisHub::replayEarly(const std::string& code, bool caught_up) {
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return;
  Local& local = it->second;
  while (!local.early.empty() && local.early.front().v <= local.v) local.early.pop_front();
  if (local.early.empty()) return;
  if (local.early.front().v != local.v + 1) {
    // Still a gap after the whole state: nothing fills it any more (the lobby began anew).
    if (caught_up) local.early.clear();
    else if (local.updating == 0) catchUp(code);
    return;
  }
  LobbyState next = std::move(local.early.front());
  local.early.pop_front();
  applySeatChange(code, std::move(next));  // applies, then replays the rest
}

void RedisHub::subscribe(const std::string& code, std::function<void(bool)> then) {
  Local& local = lobbies_[code];
  if (local.sub == Local::Sub::kOn) return then(true);
  local.waiters.push_back(std::move(then));
  if (local.sub == Local::Sub::kNone) {
    if (!link_.up()) {
      for (auto& w : std::exchange(local.waiters, {})) w(false);
      return;
    }
    local.sub = Local::Sub::kPending;
    link_.subscribe({"SUBSCRIBE", prefix_ + "ch:" + code});
  }
  // kPending: the confirmation runs the waiters; kLeaving: the unsubscribe's confirmation subscribes again.
}

void RedisHub::release(const std::string& code) {
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return;
  Local& local = it->second;
  if (!local.members.empty() || local.pending > 0 || !local.waiters.empty()) return;
  if (local.sub == Local::Sub::kOn && link_.up()) {
    local.sub = Local::Sub::kLeaving;
    link_.subscribe({"UNSUBSCRIBE", prefix_ + "ch:" + code});
  } else if (local.sub == Local::Sub::kNone) {
    lobbies_.erase(it);
  }
}

void RedisHub::onPush(redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
  const redisReply* c = r->element[1];
  const redisReply* m = r->element[2];
  if (c->type == REDIS_REPLY_STRING && std::string_view(c->str, c->len) == nodeChannel()) {
    // Seat changes of the lobbies this node has members in, each naming its lobby.
    const redisReply* kind = r->element[0];
    if (m->type == REDIS_REPLY_STRING && kind->type == REDIS_REPLY_STRING && std::string_view(kind->str, kind->len) == "message")
      if (auto st = LobbyState::parse(std::string_view(m->str, m->len)); st && st->seat_change) {
        std::string code = st->code;  // the change is moved below
        applySeatChange(code, std::move(*st));
      }
    return;
  }
  std::string kind = text(r->element[0]);
  std::string channel = text(r->element[1]);
  std::string prefix = prefix_ + "ch:";
  if (channel.rfind(prefix, 0) != 0) return;
  std::string code = channel.substr(prefix.size());
  auto it = lobbies_.find(code);
  if (it == lobbies_.end()) return;
  Local& local = it->second;
  if (kind == "subscribe") {
    local.sub = Local::Sub::kOn;
    for (auto& w : std::exchange(local.waiters, {})) w(true);
    release(code);
  } else if (kind == "unsubscribe") {
    if (!local.waiters.empty()) {
      local.sub = Local::Sub::kPending;
      link_.subscribe({"SUBSCRIBE", channel});
    } else if (local.members.empty() && local.pending == 0) {
      lobbies_.erase(it);
    } else {
      local.sub = Local::Sub::kNone;
    }
  } else if (kind == "message") {
    if (m->type != REDIS_REPLY_STRING) return;
    if (auto st = LobbyState::parse(std::string_view(m->str, m->len))) take(code, std::move(*st));
  }
}

// The lobby as clients see it: the players come rendered from the script; the version lets a
// client see updates in order.
std::string RedisHub::render(const std::string& code, const LobbyState& st) const {
  return "{\"code\":" + Json(code).dump() + ",\"max_players\":" + std::to_string(options_.max_players) +
         ",\"players\":" + st.playersJson() + ",\"version\":" + std::to_string(st.v) + "}";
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
