// Held matchmaking packets going back out, and the router's event log.
#pragma once

#include <string>

#include "host/runtime/packet_driver.h"

namespace khv {

inline constexpr std::int64_t kHoldNs = 500'000'000;
inline constexpr std::size_t kRouterEventLines = 30;

// Appends "HH:MM:SS " + text (local time) to router_events, keeping the newest 30 lines.
// Takes router_lock itself.
void logRouterEvent(const std::string& text);

// Sends every held packet, front to back, whatever its due time, and empties the queue.
// The caller holds router_lock.
void flushHeldPackets(divert::SendFn send, divert::Handle handle);

// Body of the re-injection thread.
void reinjectLoop();

}  // namespace khv
