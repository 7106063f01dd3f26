#include "host/bridge/monitor_control.h"

#include <atomic>

#include "host/bridge/monitor_state.h"
#include "host/os/privileges.h"

namespace khv {
namespace {

bool unavailableStart() {
  setLastError("Packet monitor is not available in this build");
  return false;
}

void unavailableStop() {}
void noSettingHook(MonitorSetting) {}
bool elevatedRelaunch() { return relaunchElevated(); }

std::atomic<bool (*)()> g_start{&unavailableStart};
std::atomic<void (*)()> g_stop{&unavailableStop};
std::atomic<void (*)(MonitorSetting)> g_setting{&noSettingHook};
std::atomic<bool (*)()> g_relaunch{&elevatedRelaunch};

}  // namespace

void setMonitorControl(MonitorControl control) {
  g_start.store(control.start ? control.start : &unavailableStart);
  g_stop.store(control.stop ? control.stop : &unavailableStop);
  g_setting.store(control.setting_changed ? control.setting_changed : &noSettingHook);
  g_relaunch.store(control.relaunch ? control.relaunch : &elevatedRelaunch);
}

bool runMonitorStart() { return g_start.load()(); }

void runMonitorStop() { g_stop.load()(); }

void runMonitorSettingChanged(MonitorSetting setting) { g_setting.load()(setting); }

bool runMonitorRelaunch() { return g_relaunch.load()(); }

}  // namespace khv
