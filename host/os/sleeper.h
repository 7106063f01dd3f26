#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "host/os/service.h"

namespace khv::os {

// The clicker's pauses and its wait for the press instant go through here, so tests can
// record them instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
  // Now on the steady clock, in nanoseconds; the epoch of std::chrono::steady_clock, so a
  // deadline from anywhere in this process means the same instant.
  virtual std::int64_t steadyNowNs() = 0;
  // Returns at `deadline` as closely as the system allows (a coarse sleep, then a short spin
  // over the last stretch), never before it; earlier, with false, once `stop` holds. `stop`
  // is looked at every few milliseconds.
  virtual bool sleepUntilNs(std::int64_t deadline, const std::function<bool()>& stop) = 0;
};

template <>
Sleeper& systemService<Sleeper>();

}  // namespace khv::os
