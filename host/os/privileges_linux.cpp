#include <unistd.h>

#include "host/os/privileges.h"

namespace khv::os {
namespace {

class LinuxPrivileges final : public Privileges {
 public:
  bool isElevated() override { return ::geteuid() == 0; }

  // The window never runs as root: packet rights come from the packet helper, which
  // host/helper starts through pkexec. A root process has them already.
  bool relaunchElevated() override { return false; }
};

}  // namespace

template <>
Privileges& systemService<Privileges>() {
  static LinuxPrivileges privileges;
  return privileges;
}

}  // namespace khv::os
