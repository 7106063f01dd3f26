#include "host/bridge/monitor_control.h"

#include <atomic>

#include "host/bridge/monitor_state.h"

namespace khv {
namespace {

bool unavailableStart() {
  setLastError("Packet monitor is not available in this build");
  return false;
}

void unavailableStop() {}

std::atomic<bool (*)()> g_start{&unavailableStart};
std::atomic<void (*)()> g_stop{&unavailableStop};

}  // namespace

void setMonitorControl(MonitorControl control) {
  g_start.store(control.start ? control.start : &unavailableStart);
  g_stop.store(control.stop ? control.stop : &unavailableStop);
}

bool runMonitorStart() { return g_start.load()(); }

void runMonitorStop() { g_stop.load()(); }

}  // namespace khv
