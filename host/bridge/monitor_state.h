#pragma once
// The host's one shared record. Each field group is guarded as marked; the two mutexes are
// never held together, and nothing blocking runs while either is held. Readers copy what
// they need under the lock and work on the copy.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/fifo.h"

// mingw-w64's std::mutex is set up by a call, not a constant, so there the record is built
// during start-up (before main, before any thread) instead of being constant-initialised.
// Clang before 15 cannot constant-initialise libstdc++'s std::string (the fuzz build).
#if defined(__MINGW32__) || (defined(__clang__) && __clang_major__ < 15)
#define KHV_STATE_CONSTEXPR
#define KHV_STATE_CONSTINIT
#else
#define KHV_STATE_CONSTEXPR constexpr
#define KHV_STATE_CONSTINIT constinit
#endif

namespace khv {

// A diverted matchmaking packet waiting for its re-injection.
struct HeldPacket {
  std::vector<std::uint8_t> bytes;
  alignas(8) std::array<std::uint8_t, 80> address{};  // the packet driver's address record, as received
  std::int64_t due_at = 0;                            // steady-clock nanoseconds
};

// A thread record: empty before its thread starts and after it is joined. (std::thread
// itself cannot be constant-initialised.)
class ThreadRecord {
 public:
  constexpr ThreadRecord() = default;
  template <class F>
  void start(F&& body) {
    thread_.emplace(std::forward<F>(body));
  }
  bool joinable() const { return thread_ && thread_->joinable(); }
  void join() {
    if (joinable()) thread_->join();
    thread_.reset();
  }

 private:
  std::optional<std::thread> thread_;
};

struct MonitorState {
  KHV_STATE_CONSTEXPR MonitorState() = default;
  MonitorState(const MonitorState&) = delete;
  MonitorState& operator=(const MonitorState&) = delete;

  // Guarded by state_lock.
  std::mutex state_lock;
  std::string last_error;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::string server_city;
  std::string server_region;
  std::int64_t server_seen_at = 0;
  void* watcher_handle = nullptr;
  void* watcher_library = nullptr;
  std::string preferred_city;
  std::string routing_policy;

  // Guarded by router_lock.
  std::mutex router_lock;
  Fifo<std::string> router_events;
  void* router_handle = nullptr;
  void* router_library = nullptr;
  bool router_geo_open = false;
  Fifo<HeldPacket> delayed_packets;

  // Single independent facts, sequentially consistent.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> packet_capture_active{false};
  std::atomic<bool> packet_policy_active{false};
  // Linux: a packet helper serves this process, and the fields above mirror its state.
  std::atomic<bool> helper_attached{false};
  // Counts wakeMonitorThreads() calls: a sleeper notes it before it looks at what it waits
  // for, and wakes when it has moved on.
  std::atomic<std::uint64_t> wakes{0};
  // The watcher's latest look for the game while it captures (1 running, 0 not), else -1: the
  // snapshot takes it instead of walking the process list a second time.
  std::atomic<int> watcher_game{-1};

  // Touched only by monitor start and stop on the UI thread.
  ThreadRecord watcher_thread;
  ThreadRecord router_thread;
  ThreadRecord reinject_thread;
};

MonitorState& monitorState();

// Replaces last_error under state_lock; the empty text clears it.
void setLastError(const std::string& text);

// Told after a field the snapshot shows has changed (the packet helper pushes its state on
// it). The hook must never block, since it may run under either lock; none by default.
void setStateChangeHook(void (*hook)());
void noteStateChange();

// The packet threads sleep until something they wait for happens rather than looking on a
// period: whoever requests a stop, changes routing_policy or preferred_city, or holds a
// packet calls this after the change.
void wakeMonitorThreads();
// Sleeps until the deadline (os::kNoDeadline: none), a stop, or a wake after `seen` (the
// wakes count read before the sleeper looked at its work).
void sleepUntilWoken(std::int64_t deadline, std::uint64_t seen);

}  // namespace khv
