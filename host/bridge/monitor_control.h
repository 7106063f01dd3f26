#pragma once
// How the bridge starts and stops the packet monitor without depending on it. The monitor
// registers its pair once at start-up:
//   khv::setMonitorControl({&khv::startMonitor, &khv::stopMonitor});
// Until then start fails with a message in last_error and stop does nothing.
//
// The bridge runs these on the monitor's own worker thread, one at a time in the order they
// were asked for (they wrote files and waited on the password prompt on the window's thread
// before). The members themselves are called as they always were: one at a time.
#include <functional>
#include <string>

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

// Stores a new preferred city or routing policy and wakes the packet threads to read it.
// Telling the monitor (runMonitorSettingChanged) is the caller's, in the caller's order.
void storeMonitorSetting(MonitorSetting setting, std::string value);

// A pair with a null member restores the default for that member.
void setMonitorControl(MonitorControl control);

bool runMonitorStart();
void runMonitorStop();
void runMonitorSettingChanged(MonitorSetting setting);
bool runMonitorRelaunch();

// Runs `job` on the monitor's worker thread after every job posted before it.
void postMonitorJob(std::function<void()> job);
// Waits until every job posted so far has run (tests, and the end of the process).
void drainMonitorJobs();

// A start is under way on the worker: the snapshot says the monitor is starting.
bool monitorStarting();
// runMonitorStart on the worker, with monitorStarting() set while it runs.
void startMonitorLater(std::function<void(bool)> done);

}  // namespace khv
