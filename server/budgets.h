#pragma once
// What a client may spend, per network and per connection: bounded tables, fixed memory,
// constant time per request whatever the number of sources.
#include <chrono>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "network.h"

namespace khv::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// A map of at most `capacity` networks: a newcomer takes the place of the least recently seen
// one, in constant time, so the table never refuses anybody for being full.
template <class Value>
class LruTable {
 public:
  explicit LruTable(std::size_t capacity) : capacity_(capacity) { index_.reserve(capacity); }

  // The network's entry, now the most recently seen; a new one starts as Value{}.
  Value& touch(const Network& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (index_.size() >= capacity_) {
      // The oldest entry's node becomes the newcomer's: no allocation once full.
      auto last = std::prev(order_.end());
      index_.erase(last->first);
      *last = {key, Value{}};
      order_.splice(order_.begin(), order_, last);
    } else {
      order_.emplace_front(key, Value{});
    }
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }
  bool contains(const Network& key) const { return index_.count(key) > 0; }
  std::size_t size() const { return index_.size(); }

 private:
  std::size_t capacity_;
  std::list<std::pair<Network, Value>> order_;  // most recently seen first
  std::unordered_map<Network, typename std::list<std::pair<Network, Value>>::iterator, NetworkHash> index_;
};

// At most `per_window` uses in a window that starts at the first use after the last one ended.
struct WindowBudget {
  SteadyTime since{};
  int used = 0;
  bool take(SteadyTime now, int per_window, std::chrono::seconds window) {
    if (used == 0 || now - since >= window) {
      since = now;
      used = 0;
    }
    return ++used <= per_window;
  }
};

// Messages of one network: `rate` a second with bursts of `burst`. A message past it is not
// refused but waits its turn, so a busy household behind one address is slowed, never cut off.
class MessageBudget {
 public:
  static constexpr double kRate = 200;
  static constexpr double kBurst = 400;
  // How long the message must wait before it is handled (zero: at once); it is counted either way.
  std::chrono::steady_clock::duration take(SteadyTime now);

 private:
  SteadyTime at_{};  // when the budget is empty again: each message moves it on by 1/rate
};

// Failed joins: every attempt is charged before its code is looked at and given back when it
// seats the client, so a guess costs one unit however many arrive at once. Past a budget the
// attempt is not looked at: a code is never told good or bad, "Lobby is full." included.
//
// Per network, in a fixed sketch: two rows of counters, each network charging one counter in
// each row under secret hashes; a network is over when both of its counters are. No number of
// sources can evict anybody's count, and a newcomer is only held up when both of its counters
// are shared with networks that used theirs up. A counter that runs out is shut until its window
// ends, then twice as long each time it runs out again within the hour after, up to an hour.
//
// Per connection: the same budget; each attempt refused holds the connection's reading back for
// twice as long as the last (250 ms, 500 ms, 1 s, 2 s), and the fifth closes it.
class JoinGate {
 public:
  static constexpr int kBudget = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kMaxShut{3600};
  static constexpr int kRefusalsBeforeClose = 5;

  struct Connection {
    SteadyTime since{};
    int used = 0;
    int refused = 0;
  };
  struct Verdict {
    bool go = true;
    std::chrono::milliseconds hold{0};  // read nothing more from the connection for this long
    bool close = false;
  };

  explicit JoinGate(std::size_t slots_per_row = 1 << 16);

  // exempt: the network is not counted (loopback while no proxy is trusted); the connection is.
  Verdict charge(const Network& network, bool exempt, Connection& connection, SteadyTime now);
  // The attempt seated the client, or failed for reasons of the server's own.
  void refund(const Network& network, bool exempt, Connection& connection);
  // Whether the network may guess now, for lookups that charge it only when they fail.
  bool open(const Network& network, SteadyTime now);
  void chargeFailure(const Network& network, SteadyTime now);

 private:
  struct Slot {
    std::uint32_t since = 0, shut_until = 0, last_shut = 0;  // seconds since the gate was made
    std::uint16_t used = 0;
    std::uint8_t strikes = 0;
  };
  std::uint32_t seconds(SteadyTime now) const;
  Slot& slot(int row, const Network& network);
  bool slotOpen(Slot& s, std::uint32_t now);
  void shut(Slot& s, std::uint32_t now);

  SteadyTime base_;
  std::size_t mask_;
  std::uint64_t seeds_[2];
  std::vector<Slot> rows_[2];
};

}  // namespace khv::server
