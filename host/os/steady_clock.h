#pragma once
// The host's steady clock: the packet threads measure delays and staleness on it and sleep
// on it, and the clicker pauses on it and waits on it for the press instant, so a test that
// owns the clock owns their timing. Its epoch is std::chrono::steady_clock's, so a deadline
// from anywhere in this process means the same instant.
#include <cstdint>
#include <functional>
#include <limits>

#include "host/os/service.h"

namespace khv::os {

// A deadline that never comes: the sleep ends only when it is woken.
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  // Nanoseconds on a clock that never goes back; unrelated to the wall clock.
  virtual std::int64_t nowNs() = 0;
  // Returns once nowNs() has reached the deadline.
  virtual void sleepUntilNs(std::int64_t deadline) = 0;
  // Sleeps until the deadline or until `woken` holds, looked at on each wakeSleepers() (from
  // any thread, after the change `woken` reads); true when woken. An idle thread waits here
  // instead of waking on a period to look. This fallback looks every 50 ms.
  virtual bool sleepUntilNsOr(std::int64_t deadline, const std::function<bool()>& woken);
  virtual void wakeSleepers() {}
  // Returns at `deadline` as closely as the system allows, never before it; earlier, with
  // false, once `stop` holds (looked at every few milliseconds). The system's clock sleeps
  // coarsely, then spins over the last stretch; this fallback sleeps in short steps.
  virtual bool waitPreciselyUntilNs(std::int64_t deadline, const std::function<bool()>& stop);
};

template <>
SteadyClock& systemService<SteadyClock>();

inline std::int64_t steadyNowNs() { return current<SteadyClock>().nowNs(); }
inline void sleepUntilNs(std::int64_t deadline) { current<SteadyClock>().sleepUntilNs(deadline); }
inline bool sleepUntilNsOr(std::int64_t deadline, const std::function<bool()>& woken) {
  return current<SteadyClock>().sleepUntilNsOr(deadline, woken);
}
inline void wakeSleepers() { current<SteadyClock>().wakeSleepers(); }
inline bool waitPreciselyUntilNs(std::int64_t deadline, const std::function<bool()>& stop = {}) {
  return current<SteadyClock>().waitPreciselyUntilNs(deadline, stop);
}
inline void sleepForNs(std::int64_t duration) {
  SteadyClock& clock = current<SteadyClock>();
  clock.sleepUntilNs(clock.nowNs() + duration);
}

inline constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace khv::os
