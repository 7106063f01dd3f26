#include "host/bridge/monitor_state.h"

#include "host/os/steady_clock.h"

namespace khv {
namespace {

// Valid before any thread starts: no dynamic initialisation, so no start-up order to mind.
KHV_STATE_CONSTINIT MonitorState g_state;

}  // namespace

MonitorState& monitorState() { return g_state; }

void setLastError(const std::string& text) {
  {
    std::lock_guard guard(g_state.state_lock);
    g_state.last_error = text;
  }
  noteStateChange();
}

namespace {
std::atomic<void (*)()> g_change_hook{nullptr};
}  // namespace

void setStateChangeHook(void (*hook)()) { g_change_hook.store(hook); }

void noteStateChange() {
  if (auto hook = g_change_hook.load()) hook();
}

void wakeMonitorThreads() {
  g_state.wakes.fetch_add(1);
  os::wakeSleepers();
}

void sleepUntilWoken(std::int64_t deadline, std::uint64_t seen) {
  os::sleepUntilNsOr(deadline, [seen] { return g_state.wakes.load() != seen || g_state.stop_requested.load(); });
}

}  // namespace khv
