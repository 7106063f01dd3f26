#include "host/router/router.h"

#include <cstring>
#include <vector>

#include "host/bridge/monitor_state.h"
#include "host/os/privileges.h"
#include "host/os/steady_clock.h"
#include "host/router/region_catalogue.h"
#include "host/router/reinjection.h"
#include "host/runtime/packet_library.h"
#include "host/runtime/checked_file.h"
#include "host/runtime/runtime_files.h"
#include "host/watcher/udp_endpoint.h"

namespace khv {
namespace {

constexpr std::int64_t kOpenRetryNs = 1000 * os::kNsPerMs;
constexpr std::int64_t kRightsLookNs = 2000 * os::kNsPerMs;

std::string utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Policy off or rights lost: every held packet leaves now, then the handle closes.
void closeDiversion(const PacketLibrary& lib, divert::Handle& handle) {
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  flushHeldPackets(lib.send, handle);
  lib.close(handle);
  s.router_handle = nullptr;
  s.packet_policy_active.exchange(false);
  noteStateChange();
  handle = nullptr;
}

bool hold(const std::uint8_t* packet, std::uint32_t length, const divert::Address& address) {
  HeldPacket p;
  p.bytes.assign(packet, packet + length);
  std::memcpy(p.address.data(), &address, sizeof address);
  p.due_at = os::steadyNowNs() + kHoldNs;
  return holdPacket(std::move(p));
}

}  // namespace

RouteVerdict decidePacket(const std::uint8_t* packet, std::uint32_t length,
                          const divert::Address& address, const std::string& preferred,
                          const watcher::GeoDatabase& geo) {
  if (!divert::isOutbound(address)) return RouteVerdict::SendNow;
  watcher::UdpEndpoint destination;
  if (!watcher::parseUdpEndpoint(packet, length, true, destination)) return RouteVerdict::SendNow;
  if (watcher::isLocalAddress(destination.ip)) return RouteVerdict::SendNow;
  if (preferred.empty() || preferred == kAnyRegion) return RouteVerdict::SendNow;

  const std::string place = geo.open ? watcher::lookupCityName(geo, destination.ip) : std::string();
  const std::string key = router::normalizeCityName(place);
  const std::string preferred_key = router::normalizeCityName(preferred);
  if (!key.empty() && key == preferred_key) {
    logRouterEvent(destination.ip + " -> " + place + "[" + key + "] == " + preferred + "[" +
                   preferred_key + "] = pass");
    return RouteVerdict::SendNow;
  }
  logRouterEvent(destination.ip + " -> " + (place.empty() ? std::string("?") : place) + "[" + key +
                 "] != " + preferred + "[" + preferred_key + "] = delay");
  return RouteVerdict::Hold;
}

void routerLoop() {
  auto& s = monitorState();
  PacketLibrary lib;
  switch (loadPacketLibrary(lib)) {
    case PacketLibraryLoad::NotLoaded:
      setLastError(std::string("Router: failed to load ") + divert::kLibraryFile);
      return;
    case PacketLibraryLoad::ExportsMissing:
      setLastError("Router: failed to resolve WinDivert exports");
      return;
    case PacketLibraryLoad::Loaded:
      break;
  }
  watcher::GeoDatabase geo;
  // A database that does not open is not reported: every place is then empty.
  if (const auto db = openRuntimeFile(kDatabaseFile))
    watcher::openGeoDatabase(geo, utf8(db->path()));
  {
    std::lock_guard g(s.router_lock);
    s.router_library = lib.module;
    s.router_geo_open = geo.open;
  }

  divert::Handle handle = nullptr;
  divert::Address address{};
  std::vector<std::uint8_t> buffer(divert::kPacketBufferSize);
  while (!s.stop_requested.load()) {
    const std::uint64_t wakes = s.wakes.load();
    std::string policy, preferred;
    {
      std::lock_guard g(s.state_lock);
      policy = s.routing_policy;
      preferred = s.preferred_city;
    }
    const bool wanted = policy == kDelayPolicy;
    if (!wanted || !isProcessAdmin()) {
      if (handle) closeDiversion(lib, handle);
      // Until the policy changes or the monitor stops; rights lost are looked for again.
      sleepUntilWoken(wanted ? os::steadyNowNs() + kRightsLookNs : os::kNoDeadline, wakes);
      continue;
    }
    if (!handle) {
      const divert::FilterSpec& f = divert::kRouterFilter;
      divert::Handle opened = lib.open(f.text, f.layer, f.priority, f.flags);
      if (divert::isInvalidHandle(opened)) {
        const std::uint32_t code = divert::lastError();
        setLastError("Router: failed to open handle (code=" + std::to_string(code) + ")");
        os::sleepUntilNs(os::steadyNowNs() + kOpenRetryNs);
        continue;
      }
      handle = opened;
      {
        std::lock_guard g(s.router_lock);
        s.router_handle = handle;
      }
      s.packet_policy_active.exchange(true);
      setLastError("");
      // A stop that came before the handle was published found nothing to shut down; seen
      // here, it ends the thread instead of a wait for the next matchmaking packet.
      if (s.stop_requested.load()) break;
    }
    std::uint32_t length = 0;
    if (!lib.recv(handle, buffer.data(), divert::kPacketBufferSize, &length, &address)) {
      const std::uint32_t code = divert::lastError();
      if (divert::isQuietReceiveError(code)) continue;
      setLastError("Router: recv failed (code=" + std::to_string(code) + ")");
      break;
    }
    {
      // The city as it is now decides this packet, not the one read before the wait.
      std::lock_guard g(s.state_lock);
      preferred = s.preferred_city;
    }
    if (decidePacket(buffer.data(), length, address, preferred, geo) == RouteVerdict::SendNow ||
        !hold(buffer.data(), length, address))
      lib.send(handle, buffer.data(), length, nullptr, &address);
  }

  if (handle) {
    std::lock_guard g(s.router_lock);
    flushHeldPackets(lib.send, handle);
    lib.close(handle);
    s.router_handle = nullptr;
  }
  {
    std::lock_guard g(s.router_lock);
    s.router_library = nullptr;
    s.packet_policy_active.exchange(false);
  }
  noteStateChange();
  watcher::closeGeoDatabase(geo);
  freePacketLibrary(lib);
}

}  // namespace khv
