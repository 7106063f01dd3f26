#pragma once
// Test helper: a network namespace of the test's own, entered by the calling thread, so clients
// can come from many addresses of one network and the server cannot tell them from real ones.
// Inside, 10.77.0.0/16 and 2001:db8::/32 are local and any address of them can be bound. Processes
// started meanwhile run in it; it goes with the last of them once the thread has left.
#include <string>

namespace khv::server::testing {

class NetNamespace {
 public:
  static constexpr const char* kServerV4 = "10.77.255.254";
  static constexpr const char* kServerV6 = "2001:db8:ffff::1";

  NetNamespace();  // throws when the system will not make one (not root, no unshare)
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

 private:
  int home_ = -1;  // the namespace the thread came from
};

}  // namespace khv::server::testing
