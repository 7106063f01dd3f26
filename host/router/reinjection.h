// Held matchmaking packets going back out, and the router's event log.
#pragma once

#include <string>

#include "host/runtime/packet_driver.h"

namespace khv {

inline constexpr std::int64_t kHoldNs = 500'000'000;
inline constexpr std::size_t kRouterEventLines = 30;
// What the held queue may keep; past it a packet to be held goes out at once, so a flood
// costs no memory.
inline constexpr std::size_t kHeldByteBudget = 1 << 20;

// Appends "HH:MM:SS " + text (local time) to router_events, keeping the newest 30 lines.
// Takes router_lock itself.
void logRouterEvent(const std::string& text);

struct HeldPacket;
// Queues a packet for its due time; false (nothing queued) when it would pass the budget.
// Takes router_lock itself.
bool holdPacket(HeldPacket packet);

// Sends every held packet, front to back, whatever its due time, and empties the queue.
// The caller holds router_lock.
void flushHeldPackets(divert::SendFn send, divert::Handle handle);

// Body of the re-injection thread.
void reinjectLoop();

}  // namespace khv
