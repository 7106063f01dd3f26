// The matchmaking router: while the policy is "delay_non_preferred" and the process has
// administrator rights, outgoing matchmaking packets towards the preferred city leave at
// once and all others are held for 500 ms.
#pragma once

#include <cstdint>
#include <string>

#include "host/runtime/packet_driver.h"
#include "host/watcher/geolocation.h"

namespace khv {

inline constexpr const char* kDelayPolicy = "delay_non_preferred";
inline constexpr const char* kAnyRegion = "Any Region";

enum class RouteVerdict { SendNow, Hold };

// Rules 1 to 6 for one diverted packet, with their event line when one is due.
RouteVerdict decidePacket(const std::uint8_t* packet, std::uint32_t length,
                          const divert::Address& address, const std::string& preferred,
                          const watcher::GeoDatabase& geo);

// Body of the router thread.
void routerLoop();

}  // namespace khv
