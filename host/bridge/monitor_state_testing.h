#pragma once
// Test support: MonitorState back to its initial values between tests. Only while no
// monitor thread runs; thread records are left alone (tests join their own threads).
#include <mutex>

#include "host/bridge/monitor_state.h"

namespace khv::testing {

inline void resetMonitorState() {
  MonitorState& s = monitorState();
  {
    std::lock_guard guard(s.state_lock);
    s.last_error.clear();
    s.server_ip.clear();
    s.server_port = 0;
    s.server_city.clear();
    s.server_region.clear();
    s.server_seen_at = 0;
    s.watcher_handle = nullptr;
    s.watcher_library = nullptr;
    s.preferred_city.clear();
    s.routing_policy.clear();
  }
  {
    std::lock_guard guard(s.router_lock);
    s.router_events.clear();
    s.router_handle = nullptr;
    s.router_library = nullptr;
    s.router_geo_open = false;
    s.delayed_packets.clear();
  }
  s.stop_requested = false;
  s.packet_capture_active = false;
  s.packet_policy_active = false;
  s.watcher_game = -1;
}

}  // namespace khv::testing
