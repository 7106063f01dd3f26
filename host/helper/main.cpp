// keelhaven-packet-helper: the only part of Keelhaven with packet rights. pkexec starts it
// for one user's unprivileged keelhaven, which it serves over a socket only that user can
// reach; it exits a few seconds after that program is gone. It takes no arguments.
#include "host/helper/server.h"

int main() {
  khv::helper::HelperOptions options;
#ifdef KHV_HELPER_BASE
  options.base = KHV_HELPER_BASE;  // the tests' own helper, apart from an installed one
#endif
  return khv::helper::runHelper(options);
}
