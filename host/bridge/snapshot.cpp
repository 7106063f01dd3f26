#include "host/bridge/snapshot.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "host/bridge/monitor_control.h"
#include "host/bridge/monitor_state.h"
#include "host/game/game_probe.h"
#include "host/os/privileges.h"

namespace khv {
namespace {

SnapshotValue textOrNull(std::string text) {
  if (text.empty()) return nullptr;
  return text;
}

// The window search costs a round trip to the window system per window. With no game running
// and no window at the last look it runs every few seconds, not at every snapshot.
bool gameWindowFound(bool gameRunning) {
  constexpr auto kIdleLook = std::chrono::seconds(10);
  static std::mutex lock;
  static std::optional<std::chrono::steady_clock::time_point> lookedEmpty;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(lock);
    if (!gameRunning && lookedEmpty && now - *lookedEmpty < kIdleLook) return false;
  }
  const bool found = findGameWindow() != os::kNoWindow;
  std::lock_guard guard(lock);
  if (found || gameRunning) {
    lookedEmpty.reset();
  } else {
    lookedEmpty = now;
  }
  return found;
}

}  // namespace

Snapshot buildSnapshot() {
  MonitorState& state = monitorState();
  const int watched = state.watcher_game.load();
  const bool gameRunning = watched >= 0 ? watched == 1 : isGameRunning();
  // Through a packet helper the process has the packet rights without being elevated itself.
  const bool admin = isProcessAdmin() || state.helper_attached.load();

  std::string status = "closed", ip, city, region;
  std::uint16_t port = 0;
  {
    std::lock_guard guard(state.state_lock);
    if (gameRunning) {
      if (state.server_ip.empty()) {
        status = "main_menu";
      } else {
        status = "in_game";
        ip = state.server_ip;
        port = state.server_port;
        city = state.server_city;
        region = state.server_region;
      }
    }
  }

  SnapshotValue serverPort = nullptr;
  if (!ip.empty()) serverPort = static_cast<std::int32_t>(port);
  const bool captureActive = state.packet_capture_active.load();
  const bool policyActive = state.packet_policy_active.load();
  const bool windowFound = gameWindowFound(gameRunning);

  SnapshotValue events = nullptr;
  {
    std::lock_guard guard(state.router_lock);
    if (!state.router_events.empty()) events = std::vector<std::string>(state.router_events.begin(), state.router_events.end());
  }
  std::string lastError;
  {
    std::lock_guard guard(state.state_lock);
    lastError = state.last_error;
  }

  return Snapshot{{
      {"platform", std::string(kPlatform)},
      {"is_admin", admin},
      {"game_running", gameRunning},
      {"game_status", std::move(status)},
      {"server_ip", textOrNull(std::move(ip))},
      {"server_port", std::move(serverPort)},
      {"server_city", textOrNull(std::move(city))},
      {"server_region", textOrNull(std::move(region))},
      {"packet_capture_active", captureActive},
      {"packet_policy_active", policyActive},
      {"click_automation_available", windowFound},
      {"router_events", std::move(events)},
      {"last_error", textOrNull(std::move(lastError))},
      // The one entry past the thirteen: a first start may take seconds (runtime files).
      {"monitor_starting", monitorStarting()},
  }};
}

const SnapshotValue* findEntry(const Snapshot& snapshot, std::string_view key) {
  for (const auto& entry : snapshot)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

}  // namespace khv
