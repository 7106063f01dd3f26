#include "host/helper/rights.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace khv::helper {
namespace {

constexpr unsigned kKept[] = {CAP_NET_ADMIN, CAP_NET_RAW};

bool kept(unsigned cap) {
  for (unsigned k : kKept)
    if (k == cap) return true;
  return false;
}

bool fail(std::string& error, const char* step) {
  error = std::string(step) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool keepOnlyPacketRights(std::string& error) {
  // Children run as uid 0 too: without these bits exec would hand them root's full set.
  if (::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
    return fail(error, "securebits");
  // The kernel may know more capabilities than this header; drop until it says no more.
  for (unsigned cap = 0; cap < 64; ++cap) {
    if (kept(cap)) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;
      return fail(error, "bounding set");
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (unsigned cap : kKept) {
    data[cap / 32].effective |= 1u << (cap % 32);
    data[cap / 32].permitted |= 1u << (cap % 32);
    data[cap / 32].inheritable |= 1u << (cap % 32);
  }
  if (::syscall(SYS_capset, &header, data) != 0) return fail(error, "capset");
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return fail(error, "ambient clear");
  for (unsigned cap : kKept)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return fail(error, "ambient raise");
  return true;
}

}  // namespace khv::helper
