#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/os/privileges.h"

namespace khv::os {
namespace {

// Packet capture and diversion need these two; the packet helper keeps only them and is not
// root after its set-up.
bool hasPacketRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto has = [&](unsigned cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
  return has(CAP_NET_ADMIN) && has(CAP_NET_RAW);
}

class LinuxPrivileges final : public Privileges {
 public:
  bool isElevated() override { return ::geteuid() == 0 || hasPacketRights(); }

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
