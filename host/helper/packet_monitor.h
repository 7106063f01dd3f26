// Linux, not root: the monitor seam over a packet helper. With a helper serving this user the
// monitor is the helper's; without one, the in-process threads run (and report that rights
// are missing) until "relaunchAsAdmin" starts the helper.
#pragma once

#include <chrono>
#include <filesystem>

#include "host/helper/paths.h"

namespace khv::helper {

struct PacketMonitorOptions {
  std::filesystem::path base = kDefaultBase;
  std::chrono::milliseconds relaunch_wait = std::chrono::seconds(120);  // for the prompt's answer
};

// Registers start, stop, settings and relaunch with the bridge's monitor seam, and attaches
// at once to a helper already serving this user (the copy a relaunch started).
void installHelperMonitor(PacketMonitorOptions options = {});

// Starts the helper through the elevation seam and waits until it attaches or the runner
// ends. Attached: the in-process threads give way, the settings are sent, and a copy of this
// program is started; true once it has. Otherwise false, and this process goes on as it was.
bool relaunchThroughHelper();

}  // namespace khv::helper
