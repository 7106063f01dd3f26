#pragma once
// The one platform piece of the precise wait: a sleep that keeps close to its length.
#include <cstdint>

namespace khv::os {

// Sleeps about `duration` nanoseconds, as finely as the system's timers allow.
void coarseSleepNs(std::int64_t duration);

}  // namespace khv::os
