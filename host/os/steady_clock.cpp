#include "host/os/steady_clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/os/steady_clock_platform.h"

namespace khv::os {
namespace {

// The scheduler may wake a sleeper late by a tick or two; the last stretch of a precise wait
// is spun. The spin never yields: on a busy machine a yield hands the core to whoever else
// wants it, for a whole time slice, which is the lateness the spin is there to avoid.
constexpr std::int64_t kSpinNs = 2'000'000;
constexpr std::int64_t kStopCheckNs = 5'000'000;

std::chrono::steady_clock::time_point steadyAt(std::int64_t ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

class SystemSteadyClock final : public SteadyClock {
 public:
  std::int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntilNs(std::int64_t deadline) override {
    // Never early: a steady-clock sleep_until is one relative sleep, and mingw's rounds it
    // down to whole milliseconds.
    while (nowNs() < deadline) std::this_thread::sleep_until(steadyAt(deadline));
  }
  bool sleepUntilNsOr(std::int64_t deadline, const std::function<bool()>& woken) override {
    std::unique_lock g(lock_);
    if (deadline == kNoDeadline) {
      changed_.wait(g, woken);
      return true;
    }
    return changed_.wait_until(g, steadyAt(deadline), woken);
  }
  void wakeSleepers() override {
    // Taken and let go: a sleeper between its look and its wait cannot miss the news.
    { std::lock_guard g(lock_); }
    changed_.notify_all();
  }
  bool waitPreciselyUntilNs(std::int64_t deadline, const std::function<bool()>& stop) override {
    for (;;) {
      if (stop && stop()) return false;
      const std::int64_t left = deadline - nowNs();
      if (left <= kSpinNs) break;
      coarseSleepNs(std::min(left - kSpinNs, kStopCheckNs));
    }
    while (nowNs() < deadline) {
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

}  // namespace

bool SteadyClock::sleepUntilNsOr(std::int64_t deadline, const std::function<bool()>& woken) {
  constexpr std::int64_t kLookNs = 50 * kNsPerMs;
  for (;;) {
    if (woken()) return true;
    const std::int64_t now = nowNs();
    if (now >= deadline) return false;
    sleepUntilNs(deadline - now > kLookNs ? now + kLookNs : deadline);
  }
}

bool SteadyClock::waitPreciselyUntilNs(std::int64_t deadline, const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return false;
    const std::int64_t now = nowNs();
    if (now >= deadline) return true;
    sleepUntilNs(std::min(deadline, now + kStopCheckNs));
  }
}

template <>
SteadyClock& systemService<SteadyClock>() {
  // Never destroyed: a monitor stopped at exit still wakes its sleepers through it.
  static SystemSteadyClock* const clock = new SystemSteadyClock;
  return *clock;
}

}  // namespace khv::os
