#include "host/os/sleeper.h"

#include <thread>

namespace khv::os {
namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

template <>
Sleeper& systemService<Sleeper>() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace khv::os
