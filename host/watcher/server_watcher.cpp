/*
 * Runs the server watcher thread. It loads the packet library, opens the geolocation database,
 * checks privileges and opens a capture handle. It then reads copied UDP packets and writes the
 * remote endpoint, its city key and its region into MonitorState under state_lock. A failure
 * during set-up records a message and parks the thread in idle until stop, so the thread ends only
 * on stop or on a receive failure. The handle and module are published so that monitor stop can
 * reach them, and on the way out the watcher closes the handle only if stop has not taken it.
 */
#include "host/watcher/server_watcher.h"

#include <string>
#include <vector>

#include "host/bridge/monitor_state.h"
#include "host/game/game_probe.h"
#include "host/os/privileges.h"
#include "host/os/steady_clock.h"
#include "host/router/region_catalogue.h"
#include "host/runtime/driver_service.h"
#include "host/runtime/packet_library.h"
#include "host/runtime/checked_file.h"
#include "host/runtime/runtime_files.h"
#include "host/watcher/geolocation.h"
#include "host/watcher/udp_endpoint.h"

namespace khv {
namespace {

bool stopRequested() { return monitorState().stop_requested.load(); }

// After a set-up failure: nothing more to do until the monitor stops.
void idle() {
  while (!stopRequested()) os::sleepUntilNsOr(os::kNoDeadline, stopRequested);
}

// Notes a change only when an endpoint was set, so repeated clears while the game is away signal
// nothing. server_seen_at is left to the caller: the stale path keeps it and the game-gone path
// zeroes it.
void clearServer(MonitorState& s) {
  if (!s.server_ip.empty()) noteStateChange();
  s.server_ip.clear();
  s.server_city.clear();
  s.server_region.clear();
  s.server_port = 0;
}

// Each turn checks the game first. While the game is not running, the loop clears the endpoint and
// waits kGameLookNs or until stop, and does not receive.
void captureLoop(const PacketLibrary& lib, divert::Handle handle,
                 const watcher::GeoDatabase& geo) {
  auto& s = monitorState();
  std::vector<std::uint8_t> buffer(divert::kPacketBufferSize);
  divert::Address address{};
  while (!s.stop_requested.load()) {
    const bool game = isGameRunning();
    s.watcher_game.store(game ? 1 : 0);
    if (!game) {
      {
        std::lock_guard g(s.state_lock);
        clearServer(s);
        s.server_seen_at = 0;
      }
      os::sleepUntilNsOr(os::steadyNowNs() + kGameLookNs, stopRequested);
      continue;
    }
    std::uint32_t length = 0;
    // A failure with a quiet code only ages the endpoint. Any other code records a message and
    // ends capture, leaving the fields as they were.
    if (!lib.recv(handle, buffer.data(), divert::kPacketBufferSize, &length, &address)) {
      const std::uint32_t code = divert::lastError();
      if (!divert::isQuietReceiveError(code)) {
        setLastError("WinDivertRecv failed (code=" + std::to_string(code) + ")");
        return;
      }
      const std::int64_t now = os::steadyNowNs();
      std::lock_guard g(s.state_lock);
      // The comparison is strict: a gap of exactly kServerStaleNs keeps the endpoint, while 20.5 s
      // after the last packet clears it.
      if (!s.server_ip.empty() && now - s.server_seen_at > kServerStaleNs) clearServer(s);
      continue;
    }
    // Zero-length, unparseable and local-address packets are skipped and leave the fields as they
    // were.
    if (length == 0) continue;
    watcher::UdpEndpoint remote;
    if (!watcher::parseUdpEndpoint(buffer.data(), length, divert::isOutbound(address), remote))
      continue;
    if (watcher::isLocalAddress(remote.ip)) continue;
    const std::int64_t seen = os::steadyNowNs();
    std::string city, region;
    // Without an open database, city and region stay empty; normalization still runs, and the
    // tests expect an empty key for an empty name.
    if (geo.open) {
      city = watcher::lookupCityName(geo, remote.ip);
      region = watcher::lookupRegionName(geo, remote.ip);
    }
    city = router::normalizeCityName(city);
    std::lock_guard g(s.state_lock);
    // A change is noted only when the address, port or city key differs; a new region or time
    // alone updates silently.
    if (s.server_ip != remote.ip || s.server_port != remote.port || s.server_city != city) noteStateChange();
    s.server_ip = remote.ip;
    s.server_port = remote.port;
    s.server_city = std::move(city);
    s.server_region = std::move(region);
    s.server_seen_at = seen;
  }
}

std::string utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

void watcherLoop() {
  auto& s = monitorState();
  // Cleared before any set-up, so a failing set-up never leaves the flag raised.
  s.packet_capture_active.exchange(false);
  PacketLibrary lib;
  switch (loadPacketLibrary(lib)) {
    case PacketLibraryLoad::NotLoaded:
      setLastError(std::string("Failed to load ") + divert::kLibraryFile);
      return idle();
    case PacketLibraryLoad::ExportsMissing:
      setLastError("Failed to resolve WinDivert exports");
      return idle();
    case PacketLibraryLoad::Loaded:
      break;
  }
  watcher::GeoDatabase geo;
  const auto db = openRuntimeFile(kDatabaseFile);
  // A database failure is recorded but does not stop anything: capture continues without places,
  // and the message is cleared once the handle opens.
  if (!db || !watcher::openGeoDatabase(geo, utf8(db->path())))
    setLastError("Failed to open GeoLite2-City.mmdb");
  // Releases what was already loaded before idling, so library loads and releases balance while
  // the thread waits.
  if (!isProcessAdmin()) {
    setLastError("Administrator privileges required for packet capture");
    watcher::closeGeoDatabase(geo);
    freePacketLibrary(lib);
    return idle();
  }
  checkDriverService();
  const divert::FilterSpec& f = divert::kWatcherFilter;
  const divert::Handle handle = lib.open(f.text, f.layer, f.priority, f.flags);
  if (divert::isInvalidHandle(handle)) {
    // The code is read right after the failed open and goes into the message.
    const std::uint32_t code = divert::lastError();
    setLastError("Failed to open WinDivert watcher handle (code=" + std::to_string(code) + ")");
    watcher::closeGeoDatabase(geo);
    freePacketLibrary(lib);
    return idle();
  }
  {
    // Published under state_lock so monitor stop can find the handle. Clearing last_error drops
    // the database message or any older one.
    std::lock_guard g(s.state_lock);
    s.watcher_handle = handle;
    s.watcher_library = lib.module;
    s.last_error.clear();
  }
  s.packet_capture_active.exchange(true);
  noteStateChange();

  captureLoop(lib, handle, geo);
  s.watcher_game.store(-1);

  bool ours;
  {
    std::lock_guard g(s.state_lock);
    // Monitor stop takes the handle (and closes it) when the library cannot shut it down;
    // then it is no longer ours to close.
    ours = s.watcher_handle == handle;
    s.watcher_handle = nullptr;
    s.watcher_library = nullptr;
  }
  // Closed only while still ours, so a handle that monitor stop took is not closed twice.
  if (ours) lib.close(handle);
  watcher::closeGeoDatabase(geo);
  freePacketLibrary(lib);
  s.packet_capture_active.exchange(false);
  noteStateChange();
}

}  // namespace khv
