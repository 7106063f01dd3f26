#include "host/os/steady_clock.h"

#include <chrono>
#include <thread>

namespace khv::os {
namespace {

class SystemSteadyClock final : public SteadyClock {
 public:
  std::int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntilNs(std::int64_t deadline) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(deadline))));
  }
};

}  // namespace

template <>
SteadyClock& systemService<SteadyClock>() {
  static SystemSteadyClock clock;
  return clock;
}

}  // namespace khv::os
