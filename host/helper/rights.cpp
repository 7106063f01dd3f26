/*
 * Looks up the helper's system user and turns the running process into it, keeping only
 * CAP_NET_ADMIN and CAP_NET_RAW. The steps in becomePacketAccount must run in their written order.
 * The bounding set is trimmed and the securebits are set while the process is still root. Groups
 * and gid are changed before the uid, capset runs before the ambient raise, and the final check
 * runs last. Every failure goes through fail, which turns errno into the step's reason.
 */
#include "host/helper/rights.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace khv::helper {
namespace {

// The same list decides what the bounding set keeps and what capset grants.
constexpr unsigned kKept[] = {CAP_NET_ADMIN, CAP_NET_RAW};

bool kept(unsigned cap) {
  for (unsigned k : kKept)
    if (k == cap) return true;
  return false;
}

// Reads errno, so it must be called straight after the failing call. It always returns false, so
// callers can return it directly.
bool fail(std::string& error, const char* step) {
  error = std::string(step) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::optional<Account> findAccount(const char* name, std::string& error) {
  passwd entry{};
  passwd* found = nullptr;
  // If the entry does not fit 16384 bytes, getpwnam_r fails and it is reported as no such user.
  std::vector<char> buffer(16384);
  const int rc = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) {
    error = std::string("no system user ") + name + " (the package makes it)";
    return std::nullopt;
  }
  // A zero uid or gid alone is refused, since taking it would keep root's ids.
  if (found->pw_uid == 0 || found->pw_gid == 0) {
    error = std::string("the system user ") + name + " is root";
    return std::nullopt;
  }
  return Account{found->pw_uid, found->pw_gid};
}

bool becomePacketAccount(const Account& account, std::string& error) {
  // Checked again because an account can reach this function without findAccount.
  if (account.uid == 0 || account.gid == 0) {
    errno = EINVAL;
    return fail(error, "account");
  }
  // The kernel may know more capabilities than this header; drop until it says no more.
  for (unsigned cap = 0; cap < 64; ++cap) {
    if (kept(cap)) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      // EINVAL marks a number past the kernel's last capability; 64 only bounds the loop.
      if (errno == EINVAL) break;
      return fail(error, "bounding set");
    }
  }
  // Keep the permitted set across the change of uid; locked, so nothing can undo it later.
  if (::prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
    return fail(error, "securebits");
  // Changing groups and gid needs root's rights, so these come before setresuid.
  if (::setgroups(0, nullptr) != 0) return fail(error, "groups");
  if (::setresgid(account.gid, account.gid, account.gid) != 0) return fail(error, "gid");
  if (::setresuid(account.uid, account.uid, account.uid) != 0) return fail(error, "uid");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (unsigned cap : kKept) {
    // cap/32 picks the word and cap%32 the bit: 12 and 13 both land in word 0 as mask 0x3000.
    data[cap / 32].effective |= 1u << (cap % 32);
    data[cap / 32].permitted |= 1u << (cap % 32);
    data[cap / 32].inheritable |= 1u << (cap % 32);
  }
  if (::syscall(SYS_capset, &header, data) != 0) return fail(error, "capset");
  // A raise needs the capability in both the permitted and inheritable sets, so it follows capset.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return fail(error, "ambient clear");
  for (unsigned cap : kKept)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return fail(error, "ambient raise");
  // An executed iptables cannot gain rights from set-user-id bits or file capabilities.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(error, "no_new_privs");
  // Proof rather than trust: the way back to root must be closed.
  if (::setresuid(0, 0, 0) == 0 || ::setgroups(0, nullptr) == 0) {
    errno = EPERM;
    return fail(error, "root could be regained");
  }
  return true;
}

}  // namespace khv::helper
