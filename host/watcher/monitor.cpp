#include "host/watcher/monitor.h"

#include <cstdlib>
#include <system_error>

#include "host/bridge/monitor_control.h"
#include "host/bridge/monitor_state.h"
#include "host/os/dynamic_library.h"
#include "host/router/reinjection.h"
#include "host/router/router.h"
#include "host/runtime/packet_driver.h"
#include "host/runtime/runtime_files.h"
#include "host/watcher/server_watcher.h"

namespace khv {
namespace {

// The threads must not outlive MonitorState, which is destroyed at exit.
void stopAtExit() { stopMonitor(); }

}  // namespace

bool startMonitor() {
  auto& s = monitorState();
  if (s.watcher_thread.joinable()) return true;
  if (!ensureRuntimeFiles()) return false;
  static const bool exit_hook = std::atexit(&stopAtExit) == 0;
  (void)exit_hook;
  s.stop_requested.exchange(false);
  try {
    s.watcher_thread.start(&watcherLoop);
    s.router_thread.start(&routerLoop);
    s.reinject_thread.start(&reinjectLoop);
  } catch (const std::system_error& e) {
    // Threads already started keep running until the next stop.
    setLastError("Failed to start a monitor thread (code=" + std::to_string(e.code().value()) + ")");
    return false;
  }
  return true;
}

void stopMonitor() {
  auto& s = monitorState();
  s.stop_requested.exchange(true);
  wakeMonitorThreads();
  {
    std::lock_guard g(s.state_lock);
    if (s.watcher_handle && s.watcher_library) {
      if (auto shutdown = os::resolveAs<divert::ShutdownFn>(s.watcher_library, divert::kShutdownExport)) {
        shutdown(s.watcher_handle, divert::kShutdownRecv);
      } else if (auto close = os::resolveAs<divert::CloseFn>(s.watcher_library, divert::kCloseExport)) {
        // Without a shutdown the close wakes the receive; taking the handle out of the record
        // tells the watcher it is closed already, so it is closed exactly once.
        close(s.watcher_handle);
        s.watcher_handle = nullptr;
        s.watcher_library = nullptr;
      }
    }
  }
  {
    std::lock_guard g(s.router_lock);
    if (s.router_library && s.router_handle) {
      if (auto shutdown = os::resolveAs<divert::ShutdownFn>(s.router_library, divert::kShutdownExport))
        shutdown(s.router_handle, divert::kShutdownRecv);
    }
  }
  s.watcher_thread.join();
  s.router_thread.join();
  s.reinject_thread.join();
  s.packet_capture_active.exchange(false);
  noteStateChange();
}

void installMonitor() { setMonitorControl({&startMonitor, &stopMonitor}); }

}  // namespace khv
