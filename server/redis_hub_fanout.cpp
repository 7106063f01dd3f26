// The cluster hub's fan-out: lobby states from the channels and the scripts' answers reach
// this node's members in version order, with a catch-up when changes were missed; the pending
// Set Sail is offered, stopped, and its readiness reset timed.
#include "redis_hub_parts.h"

namespace khv::server {

namespace asio = boost::asio;
using namespace redis_hub_parts;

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

void RedisHub::offerSail(Member& m, const LobbyState& st) {
  std::int64_t at = st.sched_at;
  if (!m.peer || at == 0 || at == m.sail_at || at <= nowMs()) return;
  m.sail_at = at;
  Json d = Json::object();
  d["action"] = st.sched_action;
  d["execute_at_ms"] = at;
  deliver(*m.peer, "action_scheduled", encodeBody("action_scheduled", d));
}

// Every node with members in the lobby times it, so the reset outlives any one of them; the
// script runs it once. Only instants still ahead: a schedule left from before is not a sail now.
void RedisHub::armReset(const std::string& code, std::int64_t at) {
  if (!(features_ & kReadyReset) || stopping_) return;
  auto it = lobbies_.find(code);
  if (it == lobbies_.end() || at <= nowMs() || at == it->second.reset_at) return;
  it->second.reset_at = at;
  timeReset(it->second, code, at, at - nowMs());
}

void RedisHub::timeReset(Local& local, const std::string& code, std::int64_t at, std::int64_t wait_ms) {
  if (!local.reset_timer) local.reset_timer = std::make_unique<asio::steady_timer>(ioc_);
  local.reset_timer->expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, wait_ms)));
  local.reset_timer->async_wait([this, code, at](boost::system::error_code ec) {
    if (!ec) resetReady(code, at);
  });
}

void RedisHub::resetReady(const std::string& code, std::int64_t at) {
  eval(kResetReady, {code, std::to_string(at)}, [this, code, at](redisReply* r) {
    // Early by this node's idea of the cluster's clock: wait out the rest. The new lobby state
    // comes over the channel.
    if (!r || r->type != REDIS_REPLY_INTEGER || stopping_) return;
    auto it = lobbies_.find(code);
    if (it == lobbies_.end() || it->second.reset_at != at) return;
    timeReset(it->second, code, at, r->integer);
  });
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
  armReset(code, local.state.sched_at);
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

}  // namespace khv::server
