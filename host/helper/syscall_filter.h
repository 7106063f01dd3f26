// The packet helper's system calls after its set-up: what its loop, the monitor threads, the
// packet library and its iptables children use, and nothing else. A fault in the code that
// reads every packet then reaches no more of the kernel than the helper's own work does.
#pragma once

#include <string>

namespace khv::helper {

// Installs the filter on every thread of the process; children inherit it. A call outside
// the list ends the whole process with SIGSYS, as does an argument outside what the helper
// passes (a socket family, namespace flags of clone, a prctl option). A few calls get an
// error instead, where the code has a way round it: clone3 (ENOSYS: the C library falls
// back to clone, whose flags a filter can read), io_uring (EPERM: a ring would run calls the
// filter never sees; the process walk reads the plain way) and ioctl (ENOTTY: isatty).
// Needs no_new_privs. False with the reason when the kernel refuses it.
bool installSyscallFilter(std::string& error);

}  // namespace khv::helper
