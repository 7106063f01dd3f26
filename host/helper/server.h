// keelhaven-packet-helper's body: set-up, the one-peer socket loop and the stop.
#pragma once

#include <chrono>
#include <filesystem>

#include <optional>
#include <string>

#include "host/helper/paths.h"
#include "host/helper/rights.h"

namespace khv::helper {

struct HelperOptions {
  std::filesystem::path base = kDefaultBase;    // the socket's folders
  std::filesystem::path cache = kDefaultCache;  // the runtime folder's base
  std::string account = kHelperAccount;           // the system user it runs as after set-up
  std::optional<uid_t> account_uid;               // tests: that uid and gid, with no user entry
  std::chrono::milliseconds first_wait = std::chrono::seconds(10);  // for the first peer
  std::chrono::milliseconds grace = std::chrono::seconds(5);        // after the last peer left
};

// The process exit code: 0 after a stop, 1 when set-up failed, 2 for a bad PKEXEC_UID, 3 when
// another helper already serves the user.
int runHelper(const HelperOptions& options);

}  // namespace khv::helper
