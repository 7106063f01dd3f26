// The packet helper's rights after its set-up: a dedicated system user with CAP_NET_ADMIN and
// CAP_NET_RAW only, so a fault in the code that reads every packet is not a fault of root's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace khv::helper {

// The system user the package makes for the helper.
inline constexpr const char* kHelperAccount = "keelhaven-helper";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account's ids from the user database; nothing (the reason in `error`) when there is
// no such user or it is root.
std::optional<Account> findAccount(const char* name, std::string& error);

// Becomes `account` (real, effective and saved ids, no supplementary groups) keeping the two
// packet rights in the permitted, effective and inheritable sets and as ambient, so the
// iptables children get them; drops every other one from the bounding set, sets
// no_new_privs and makes sure root cannot be regained. False with the reason when a step
// fails; the process must then end.
bool becomePacketAccount(const Account& account, std::string& error);

}  // namespace khv::helper
