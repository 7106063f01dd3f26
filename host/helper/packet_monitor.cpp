#include "host/helper/packet_monitor.h"

#include <thread>

#include "host/bridge/monitor_control.h"
#include "host/helper/client.h"
#include "host/os/elevation.h"
#include "host/watcher/monitor.h"

namespace khv::helper {
namespace {

PacketMonitorOptions g_options;  // set before the seam is installed, read on the UI thread

// The UI sends its city and policy right after the start; sending the empty ones first
// would switch a running helper's routing off for a moment.
bool start() { return attach(g_options.base) || startMonitor(); }

void stop() {
  detach();
  stopMonitor();
}

void settingsChanged() {
  if (attached()) sendSettings();
}

}  // namespace

void installHelperMonitor(PacketMonitorOptions options) {
  g_options = std::move(options);
  setMonitorControl({&start, &stop, &settingsChanged, &relaunchThroughHelper});
  attach(g_options.base);
}

bool relaunchThroughHelper() {
  auto& runner = os::current<os::Elevation>();
  if (!attached()) {
    const auto program = findPacketHelper();
    if (!program || !runner.startElevated(*program)) return false;
    const auto deadline = std::chrono::steady_clock::now() + g_options.relaunch_wait;
    for (;;) {
      if (attach(g_options.base, std::chrono::milliseconds(200))) break;
      // One more look: the helper may have attached just as the runner ended.
      if (runner.elevatedEnded()) {
        if (attach(g_options.base, std::chrono::milliseconds(200))) break;
        runner.letGo(false);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        runner.letGo(true);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    runner.letGo(false);
    // The in-process threads, idle without rights, would write over the mirrored fields.
    stopMonitor();
    reapplyState();
    sendSettings();
  }
  return runner.startCopy();
}

}  // namespace khv::helper
