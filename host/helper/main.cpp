// keelhaven-packet-helper: the only part of Keelhaven with packet rights. pkexec starts it
// for one user's unprivileged keelhaven, which it serves over a socket only that user can
// reach; it exits a few seconds after that program is gone. It takes no arguments.
#include "host/helper/server.h"

int main() {
  khv::helper::HelperOptions options;
#ifdef KHV_HELPER_BASE
  // The tests' own helper, apart from an installed one.
  options.base = KHV_HELPER_BASE;
  options.cache = KHV_HELPER_CACHE;
#endif
#ifdef KHV_HELPER_ACCOUNT_UID
  options.account_uid = KHV_HELPER_ACCOUNT_UID;
#endif
  return khv::helper::runHelper(options);
}
