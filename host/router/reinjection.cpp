#include "host/router/reinjection.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "host/bridge/monitor_state.h"
#include "host/os/dynamic_library.h"
#include "host/os/steady_clock.h"

namespace khv {
namespace {

constexpr std::int64_t kSweepNs = 50 * os::kNsPerMs;

std::size_t g_held_bytes = 0;  // bytes of delayed_packets; under router_lock

void popHeld(Fifo<HeldPacket>& q) {
  const std::size_t n = q.front().bytes.size();
  g_held_bytes = g_held_bytes > n ? g_held_bytes - n : 0;
  q.pop_front();
}

void sendHeld(divert::SendFn send, divert::Handle handle, const HeldPacket& p) {
  divert::Address address;
  static_assert(sizeof address == std::tuple_size_v<decltype(p.address)>);
  std::memcpy(&address, p.address.data(), sizeof address);
  send(handle, p.bytes.data(), static_cast<std::uint32_t>(p.bytes.size()), nullptr, &address);
}

// Resolved anew under router_lock each time: the router may unload the library in between.
divert::SendFn currentSend(MonitorState& s) {
  if (!s.router_library) return nullptr;
  return os::resolveAs<divert::SendFn>(s.router_library, divert::kSendExport);
}

}  // namespace

void logRouterEvent(const std::string& text) {
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  s.router_events.push_back(std::string(stamp) + " " + text);
  if (s.router_events.size() > kRouterEventLines) s.router_events.pop_front();
  noteStateChange();
}

bool holdPacket(HeldPacket packet) {
  auto& s = monitorState();
  std::lock_guard g(s.router_lock);
  if (s.delayed_packets.empty()) g_held_bytes = 0;  // the queue may have been emptied elsewhere
  if (g_held_bytes + packet.bytes.size() > kHeldByteBudget) return false;
  g_held_bytes += packet.bytes.size();
  s.delayed_packets.push_back(std::move(packet));
  wakeMonitorThreads();  // the re-injector may be asleep with nothing held
  return true;
}

void flushHeldPackets(divert::SendFn send, divert::Handle handle) {
  auto& q = monitorState().delayed_packets;
  while (!q.empty()) {
    sendHeld(send, handle, q.front());
    popHeld(q);
  }
}

void reinjectLoop() {
  auto& s = monitorState();
  while (!s.stop_requested.load()) {
    const std::uint64_t wakes = s.wakes.load();
    // Asleep until the next packet is due, or until one is held; nothing held, no wake-up.
    std::int64_t next = os::kNoDeadline;
    {
      std::lock_guard g(s.router_lock);
      const divert::SendFn send = currentSend(s);
      const std::int64_t now = os::steadyNowNs();
      while (send && s.router_handle && !s.delayed_packets.empty() &&
             s.delayed_packets.front().due_at <= now) {
        sendHeld(send, s.router_handle, s.delayed_packets.front());
        popHeld(s.delayed_packets);
      }
      if (!s.delayed_packets.empty()) {
        const std::int64_t due = s.delayed_packets.front().due_at;
        // Due but nothing to send it with yet: look again shortly.
        next = due > now ? due : now + kSweepNs;
      }
    }
    sleepUntilWoken(next, wakes);
  }
  std::lock_guard g(s.router_lock);
  if (const divert::SendFn send = currentSend(s); send && s.router_handle)
    flushHeldPackets(send, s.router_handle);
}

}  // namespace khv
