#pragma once
// How the bridge starts and stops the packet monitor without depending on it. The monitor
// registers its pair once at start-up:
//   khv::setMonitorControl({&khv::startMonitor, &khv::stopMonitor});
// Until then start fails with a message in last_error and stop does nothing.

namespace khv {

enum class MonitorSetting { PreferredCity, RoutingPolicy };

struct MonitorControl {
  bool (*start)() = nullptr;  // true when the monitor runs (already or now)
  void (*stop)() = nullptr;   // returns once the monitor threads have ended
  // After the bridge stored a new preferred city or routing policy; nothing by default.
  void (*setting_changed)(MonitorSetting) = nullptr;
  // "relaunchAsAdmin"; by default relaunchElevated.
  bool (*relaunch)() = nullptr;
};

// A pair with a null member restores the default for that member.
void setMonitorControl(MonitorControl control);

bool runMonitorStart();
void runMonitorStop();
void runMonitorSettingChanged(MonitorSetting setting);
bool runMonitorRelaunch();

}  // namespace khv
