#include "test_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace khv::server::testing {

NetNamespace::NetNamespace() {
  // Kept so the destructor and the failure path can setns the thread back home.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(home_);
    throw std::runtime_error("unshare(CLONE_NEWNET) failed: a root test");
  }
  // ip runs as a child of this thread, in the new namespace.
  const int rc = std::system(
      "ip link set lo up && ip route add local 10.77.0.0/16 dev lo && ip -6 route add local 2001:db8::/32 dev lo");
  std::ofstream("/proc/sys/net/ipv6/ip_nonlocal_bind") << "1\n";  // this namespace's own setting
  if (rc != 0) {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
    throw std::runtime_error("cannot set up the test network namespace");
  }
}

NetNamespace::~NetNamespace() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace khv::server::testing
