#pragma once
// How the host reaches the operating system: every service is an abstract class S with one
// system implementation per platform, returned by systemService<S>() and defined in the
// platform file CMake picks (*_linux.cpp, *_win.cpp). Host code always calls current<S>();
// a test installs its fake for a scope with ScopedService<S>. The swap is process-wide, so a
// fake also covers threads the code under test starts.
#include <atomic>

namespace khv::os {

template <class S>
S& systemService();

template <class S>
struct ServiceSlot {
  static inline std::atomic<S*> replacement{nullptr};
};

template <class S>
S& current() {
  if (S* fake = ServiceSlot<S>::replacement.load()) return *fake;
  return systemService<S>();
}

template <class S>
class ScopedService {
 public:
  explicit ScopedService(S& fake) : previous_(ServiceSlot<S>::replacement.exchange(&fake)) {}
  ~ScopedService() { ServiceSlot<S>::replacement.store(previous_); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  S* previous_;
};

}  // namespace khv::os
