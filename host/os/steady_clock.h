#pragma once
// The steady clock of the packet threads: delays and staleness are measured on it, and every
// wait of those threads sleeps on it, so a test that owns the clock owns their timing.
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
};

template <>
SteadyClock& systemService<SteadyClock>();

inline std::int64_t steadyNowNs() { return current<SteadyClock>().nowNs(); }
inline void sleepUntilNs(std::int64_t deadline) { current<SteadyClock>().sleepUntilNs(deadline); }
inline bool sleepUntilNsOr(std::int64_t deadline, const std::function<bool()>& woken) {
  return current<SteadyClock>().sleepUntilNsOr(deadline, woken);
}
inline void wakeSleepers() { current<SteadyClock>().wakeSleepers(); }
inline void sleepForNs(std::int64_t duration) {
  SteadyClock& clock = current<SteadyClock>();
  clock.sleepUntilNs(clock.nowNs() + duration);
}

inline constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace khv::os
