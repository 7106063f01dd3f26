#include <windows.h>
#include <timeapi.h>

#include <cstdint>

#include "host/os/steady_clock_platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace khv::os {
namespace {

// One timer per thread: Sleep() keeps to the 15.6 ms system tick, a high-resolution
// waitable timer to about half a millisecond. Systems without it (before Windows 10 1803,
// and wine) get a plain waitable timer with the system tick raised to 1 ms while it waits,
// and the spin after it makes up the rest.
struct Timer {
  HANDLE handle = nullptr;
  bool highResolution = false;
  Timer() {
    handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    highResolution = handle != nullptr;
    if (!handle) handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  ~Timer() {
    if (handle) CloseHandle(handle);
  }
};

Timer& threadTimer() {
  thread_local Timer timer;
  return timer;
}

}  // namespace

void coarseSleepNs(std::int64_t duration) {
  Timer& timer = threadTimer();
  if (timer.handle) {
    LARGE_INTEGER due;
    due.QuadPart = -(duration / 100);  // relative, in 100 ns units
    const bool raise = !timer.highResolution && timeBeginPeriod(1) == TIMERR_NOERROR;
    const bool set = SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE);
    if (set) WaitForSingleObject(timer.handle, INFINITE);
    if (raise) timeEndPeriod(1);
    if (set) return;
  }
  Sleep(1);
}

}  // namespace khv::os
