#pragma once
// What the cluster hub's files share: the scripts' numbers, the replies' readers, and the lobby
// state, member and lobby as this node holds them.
#include <hiredis/hiredis.h>

#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis_hub.h"

namespace khv::server {

namespace redis_hub_parts {

inline constexpr const char* kUnavailable = "Server unavailable, try again.";
inline constexpr auto kClockEvery = std::chrono::seconds(1);

enum Script { kCreate, kJoin, kResume, kUpdate, kLeave, kDisconnect, kRebind, kTrigger, kStop, kResetReady, kState, kSweep,
              kScriptCount };

inline std::string text(const redisReply* r) { return replyText(r); }
inline bool isNil(const redisReply* r) { return r && r->type == REDIS_REPLY_NIL; }
inline bool isError(const redisReply* r) { return !r || r->type == REDIS_REPLY_ERROR; }

// {"type":T,"data":{FIELDS..,"lobby":LOBBY}}, the lobby's text as it stands.
inline Body lobbyBody(std::string_view type, const Json& fields, const std::string& lobby) {
  // Built in one piece: one is sent for every change.
  std::string data = fields.is_object() && !fields.empty() ? fields.dump() : std::string();
  std::string out;
  out.reserve(type.size() + data.size() + lobby.size() + 32);
  out.append("{\"type\":").append(Json(std::string(type)).dump()).append(",\"data\":{");
  if (!data.empty()) out.append(data, 1, data.size() - 2).append(",");
  out.append("\"lobby\":").append(lobby).append("}}");
  return std::make_shared<const std::string>(std::move(out));
}

inline std::int64_t number(std::string_view text) {
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace redis_hub_parts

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
    st.v = redis_hub_parts::number(field[2]);
    st.sched_at = redis_hub_parts::number(field[3]);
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
      auto length = static_cast<std::size_t>(redis_hub_parts::number(one.substr(c + 1)));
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
  std::int64_t reset_at = 0;  // the instant whose readiness reset is timed
  std::unique_ptr<boost::asio::steady_timer> reset_timer;
};

}  // namespace khv::server
