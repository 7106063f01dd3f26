#include "host/os/sleeper.h"

#include <thread>

#include "host/os/sleeper_platform.h"

namespace khv::os {
namespace {

// The scheduler may wake a sleeper late by a tick or two; the last stretch is spun. The spin
// never yields: on a busy machine a yield hands the core to whoever else wants it, for a
// whole time slice, which is the lateness the spin is there to avoid.
constexpr std::int64_t kSpinNs = 2'000'000;
constexpr std::int64_t kStopCheckNs = 5'000'000;

class SystemSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  std::int64_t steadyNowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool sleepUntilNs(std::int64_t deadline, const std::function<bool()>& stop) override {
    for (;;) {
      if (stop && stop()) return false;
      const std::int64_t left = deadline - steadyNowNs();
      if (left <= kSpinNs) break;
      coarseSleepNs(std::min(left - kSpinNs, kStopCheckNs));
    }
    while (steadyNowNs() < deadline) {
    }
    return true;
  }
};

}  // namespace

template <>
Sleeper& systemService<Sleeper>() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace khv::os
