#include <ctime>

#include "host/os/steady_clock_platform.h"

namespace khv::os {

// clock_nanosleep keeps to tens of microseconds unless the machine is busy.
void coarseSleepNs(std::int64_t duration) {
  timespec ts{static_cast<time_t>(duration / 1'000'000'000), static_cast<long>(duration % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

}  // namespace khv::os
