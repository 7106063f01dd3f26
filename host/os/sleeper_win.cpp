#include <windows.h>

#include <cstdint>

#include "host/os/sleeper_platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace khv::os {
namespace {

// One timer per thread: Sleep() keeps to the 15.6 ms system tick, a high-resolution
// waitable timer to about half a millisecond. Systems without it (before Windows 10 1803,
// and wine) get a plain waitable timer, and the spin after it makes up the rest.
HANDLE threadTimer() {
  struct Timer {
    HANDLE handle = nullptr;
    Timer() {
      handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
      if (!handle) handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~Timer() {
      if (handle) CloseHandle(handle);
    }
  };
  thread_local Timer timer;
  return timer.handle;
}

}  // namespace

void coarseSleepNs(std::int64_t duration) {
  if (HANDLE timer = threadTimer()) {
    LARGE_INTEGER due;
    due.QuadPart = -(duration / 100);  // relative, in 100 ns units
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(timer, INFINITE);
      return;
    }
  }
  Sleep(1);
}

}  // namespace khv::os
