#pragma once
// The steady clock of the packet threads: delays and staleness are measured on it, and every
// wait of those threads sleeps on it, so a test that owns the clock owns their timing.
#include <cstdint>

#include "host/os/service.h"

namespace khv::os {

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  // Nanoseconds on a clock that never goes back; unrelated to the wall clock.
  virtual std::int64_t nowNs() = 0;
  // Returns once nowNs() has reached the deadline.
  virtual void sleepUntilNs(std::int64_t deadline) = 0;
};

template <>
SteadyClock& systemService<SteadyClock>();

inline std::int64_t steadyNowNs() { return current<SteadyClock>().nowNs(); }
inline void sleepUntilNs(std::int64_t deadline) { current<SteadyClock>().sleepUntilNs(deadline); }
inline void sleepForNs(std::int64_t duration) {
  SteadyClock& clock = current<SteadyClock>();
  clock.sleepUntilNs(clock.nowNs() + duration);
}

inline constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace khv::os
