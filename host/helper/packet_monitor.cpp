#include "host/helper/packet_monitor.h"

#include <thread>

#include "host/bridge/monitor_control.h"
#include "host/helper/client.h"
#include "host/os/elevation.h"
#include "host/watcher/monitor.h"

namespace khv::helper {
namespace {

PacketMonitorOptions g_options;  // set before the seam is installed, read on the UI thread

// The UI sends its city and policy right after the start; a copy that attached to a running
// helper must not first send the empty ones.
bool start() { return attach(g_options.base) || startMonitor(); }

void stop() {
  detach();
  stopMonitor();
}

// One setting at a time: the UI sets the city before the policy, and a policy sent empty in
// between would switch the helper's routing off for a moment.
void settingChanged(MonitorSetting setting) {
  if (attached())
    sendSetting(setting == MonitorSetting::PreferredCity ? Setting::Kind::PreferredCity : Setting::Kind::RoutingPolicy);
}

}  // namespace

void installHelperMonitor(PacketMonitorOptions options) {
  g_options = std::move(options);
  setMonitorControl({&start, &stop, &settingChanged, &relaunchThroughHelper});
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
    sendSetting(Setting::Kind::PreferredCity);
    sendSetting(Setting::Kind::RoutingPolicy);
  }
  return runner.startCopy();
}

}  // namespace khv::helper
