// The simulated packet library: the packet contract over in-memory queues, one
// queue per filter text, fed by the test. Receives block like the real ones and
// wake on a packet, a shutdown or a close.
#include "host/divert/sim_divert.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// The calls below use C linkage so a loader can resolve them by their plain names: exported from
// the DLL on Windows, given default visibility elsewhere.
#define KHV_SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define KHV_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using khv::divert::Address;
using khv::divert::Handle;

// These codes go through setError, so on non-Windows builds the host reads the same numbers from
// errno.
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorNoData = 232;

// One queued entry for a filter. With error set it carries no packet and makes exactly one receive
// fail with that code, in queue order.
struct Item {
  std::vector<std::uint8_t> bytes;
  bool outbound = false;
  std::uint32_t error = 0;  // non-zero: this receive fails with the code
};

// How opens with one filter text fail. A positive times counts down once per failed open, so
// times=2 fails two opens and the third succeeds.
struct OpenScript {
  std::uint32_t code = 0;
  int times = 0;  // negative: every open
  bool all_ones = false;
};

// State of one opened handle. shutdown and closed are only cleared by KhvSimReset, which drops the
// handle altogether.
struct SimHandle {
  int id = 0;
  std::string filter;
  std::uint64_t flags = 0;
  bool shutdown = false;
  bool closed = false;
  // The number of receives on this handle that are waiting right now; KhvSimWaitBlocked reads it.
  int blocked = 0;
};

// A record together with the filter and bytes it owns, so KhvSimRecordAt can hand out pointers
// into them.
struct StoredRecord {
  KhvSimRecord record{};
  std::string filter;
  std::vector<std::uint8_t> bytes;
};

// One state per process behind one mutex. Every change is followed by notify_all on changed, so
// pending receives and the KhvSim wait calls check their conditions again.
struct Sim {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<SimHandle> handles;  // stable addresses: a handle is a pointer to one
  // Keyed by filter text, so handles opened with the same text share one queue and whichever
  // receive wakes first takes the packet.
  std::map<std::string, std::deque<Item>> queues;
  std::map<std::string, OpenScript> open_scripts;
  std::deque<StoredRecord> records;
  std::uint32_t shutdown_error = kErrorNoData;
  // When null, nowNs falls back to the steady clock.
  std::int64_t (*clock)() = nullptr;
};

Sim& sim() {
  static Sim s;
  return s;
}

// Steady-clock nanoseconds count from an unspecified epoch, so without a test clock only
// differences between timestamps mean anything.
std::int64_t nowNs(Sim& s) {
  if (s.clock) return s.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setError(std::uint32_t code) {
#ifdef _WIN32
  SetLastError(code);
#else
  errno = static_cast<int>(code);
#endif
}

// Finds a handle by comparing its address with each live entry. A value that was never returned by
// an open, or that KhvSimReset cleared, yields null.
SimHandle* find(Sim& s, Handle h) {
  for (auto& sh : s.handles)
    if (static_cast<Handle>(&sh) == h) return &sh;
  return nullptr;
}

// Caller holds the lock.
KhvSimRecord& record(Sim& s, int kind, const SimHandle* h, std::string filter = {}) {
  // The handle's own filter takes precedence over the filter argument. That argument only matters
  // for a failed open, where h is null. The returned reference stays valid because emplace_back on
  // a deque leaves earlier elements in place.
  auto& r = s.records.emplace_back();
  r.filter = h ? h->filter : std::move(filter);
  r.record.kind = kind;
  r.record.handle_id = h ? h->id : 0;
  r.record.ok = 1;
  r.record.time_ns = nowNs(s);
  return r.record;
}

void keepBytes(StoredRecord& r, const void* bytes, std::uint32_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  r.bytes.assign(p, p + length);
}

}  // namespace

// Either fails as scripted for this exact filter text, or creates a handle whose address is the
// returned Handle. Both outcomes are recorded.
KHV_SIM_EXPORT Handle WinDivertOpen(const char* filter, int layer, std::int16_t priority,
                                    std::uint64_t flags) {
  auto& s = sim();
  // A null filter counts as the empty string for scripts and queues.
  std::string text = filter ? filter : "";
  std::uint32_t fail = 0;
  bool all_ones = false;
  Handle result = nullptr;
  {
    std::lock_guard g(s.lock);
    auto it = s.open_scripts.find(text);
    // A times of 0 marks a used-up script, and opens succeed again. A negative times is never
    // decremented, so every open fails.
    if (it != s.open_scripts.end() && it->second.times != 0) {
      fail = it->second.code;
      all_ones = it->second.all_ones;
      if (it->second.times > 0) --it->second.times;
    }
    SimHandle* h = nullptr;
    if (fail == 0) {
      h = &s.handles.emplace_back();
      // The id is the handle's position in the deque, so the first open after a reset gets 1.
      h->id = static_cast<int>(s.handles.size());
      h->filter = text;
      h->flags = flags;
      result = h;
    }
    auto& r = record(s, fail ? KHV_SIM_OPEN_FAILED : KHV_SIM_OPEN, h, text);
    r.layer = layer;
    r.priority = priority;
    r.flags = flags;
    r.code = fail;
    r.ok = fail ? 0 : 1;
  }
  s.changed.notify_all();
  if (fail) {
    setError(fail);
    // With all_ones set, a failed open returns a pointer with every bit set instead of null.
    return all_ones ? reinterpret_cast<Handle>(~std::uintptr_t{0}) : nullptr;
  }
  return result;
}

// Blocks until the handle's filter queue has an entry, or until the handle is shut down for
// receiving or closed.
KHV_SIM_EXPORT int WinDivertRecv(Handle handle, void* packet, std::uint32_t packet_len,
                                 std::uint32_t* recv_len, Address* address) {
  auto& s = sim();
  std::uint32_t fail = 0;
  {
    std::unique_lock g(s.lock);
    SimHandle* h = find(s, handle);
    if (!h || h->closed) {
      fail = kErrorInvalidHandle;
    } else {
      // operator[] creates an empty queue when the test has not fed this filter yet.
      auto& q = s.queues[h->filter];
      ++h->blocked;
      // Counting this receive and notifying before the wait lets KhvSimWaitBlocked see that it is
      // waiting.
      s.changed.notify_all();
      s.changed.wait(g, [&] { return h->shutdown || h->closed || !q.empty(); });
      --h->blocked;
      // Close is checked before shutdown, and both before the queue. A handle that is shut down or
      // closed fails even while packets are still queued.
      if (h->closed) {
        fail = 995;  // a close ends a pending receive as an aborted operation
      } else if (h->shutdown) {
        fail = s.shutdown_error;
      } else if (q.front().error) {
        fail = q.front().error;
        q.pop_front();
      } else if (q.front().bytes.size() > packet_len) {
        fail = kErrorInsufficientBuffer;
        q.pop_front();
      } else {
        Item item = std::move(q.front());
        q.pop_front();
        Address a{};
        a.timestamp = nowNs(s);
        // The sniff bit is set on every packet received through a handle opened with kFlagSniff.
        a.flags = (h->flags & khv::divert::kFlagSniff) ? (1u << 16) : 0u;
        khv::divert::setOutbound(a, item.outbound);
        if (!item.bytes.empty()) std::memcpy(packet, item.bytes.data(), item.bytes.size());
        if (recv_len) *recv_len = static_cast<std::uint32_t>(item.bytes.size());
        if (address) *address = a;
        auto& r = record(s, KHV_SIM_RECV, h);
        r.address = a;
        // records.back() is the record that was just appended.
        keepBytes(s.records.back(), item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size()));
      }
      if (fail) {
        auto& r = record(s, KHV_SIM_RECV_FAILED, h);
        r.code = fail;
        r.ok = 0;
      }
    }
  }
  s.changed.notify_all();
  if (fail) {
    setError(fail);
    return 0;
  }
  return 1;
}

// Sent packets only go into the records and never reach a queue. Calls on an unknown or closed
// handle are recorded too, with ok 0 and the invalid-handle code.
KHV_SIM_EXPORT int WinDivertSend(Handle handle, const void* packet, std::uint32_t packet_len,
                                 std::uint32_t* send_len, const Address* address) {
  auto& s = sim();
  bool ok;
  {
    std::lock_guard g(s.lock);
    SimHandle* h = find(s, handle);
    ok = h && !h->closed;
    auto& r = record(s, KHV_SIM_SEND, h);
    r.ok = ok ? 1 : 0;
    r.code = ok ? 0 : kErrorInvalidHandle;
    if (address) r.address = *address;
    keepBytes(s.records.back(), packet, packet_len);
  }
  s.changed.notify_all();
  if (!ok) {
    setError(kErrorInvalidHandle);
    return 0;
  }
  if (send_len) *send_len = packet_len;
  return 1;
}

namespace {

// Shutdown and close: record the call, then change the handle if it is still open.
int endHandle(Handle handle, int kind, int how) {
  // A shutdown without the kShutdownRecv bit is only recorded. A second close, or any call after a
  // close, fails and is recorded with ok 0.
  auto& s = sim();
  bool ok;
  {
    std::lock_guard g(s.lock);
    SimHandle* h = find(s, handle);
    ok = h && !h->closed;
    auto& r = record(s, kind, h);
    r.how = how;
    r.ok = ok ? 1 : 0;
    if (ok && kind == KHV_SIM_CLOSE) h->closed = true;
    if (ok && kind == KHV_SIM_SHUTDOWN && (how & khv::divert::kShutdownRecv)) h->shutdown = true;
  }
  s.changed.notify_all();
  if (!ok) setError(kErrorInvalidHandle);
  return ok ? 1 : 0;
}

}  // namespace

#ifndef KHV_SIM_NO_SHUTDOWN
// Defining KHV_SIM_NO_SHUTDOWN builds the module without this export.
KHV_SIM_EXPORT int WinDivertShutdown(Handle handle, int how) {
  return endHandle(handle, KHV_SIM_SHUTDOWN, how);
}
#endif

KHV_SIM_EXPORT int WinDivertClose(Handle handle) { return endHandle(handle, KHV_SIM_CLOSE, 0); }

// After a reset, earlier Handle values are no longer found, so calls made with them fail as
// invalid handles. Pointers handed out by KhvSimRecordAt must not be used after it.
KHV_SIM_EXPORT void KhvSimReset() {
  auto& s = sim();
  std::lock_guard g(s.lock);
  s.handles.clear();
  s.queues.clear();
  s.open_scripts.clear();
  s.records.clear();
  s.shutdown_error = kErrorNoData;
  s.clock = nullptr;
}

KHV_SIM_EXPORT void KhvSimSetClock(std::int64_t (*now_ns)()) {
  auto& s = sim();
  std::lock_guard g(s.lock);
  s.clock = now_ns;
}

// The filter must match the host's open text exactly, because queues are keyed by that text.
KHV_SIM_EXPORT void KhvSimInject(const char* filter, const void* bytes, std::uint32_t length,
                                 int outbound) {
  auto& s = sim();
  {
    std::lock_guard g(s.lock);
    Item item;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    item.bytes.assign(p, p + length);
    item.outbound = outbound != 0;
    s.queues[filter].push_back(std::move(item));
  }
  s.changed.notify_all();
}

KHV_SIM_EXPORT void KhvSimInjectRecvError(const char* filter, std::uint32_t code) {
  auto& s = sim();
  {
    std::lock_guard g(s.lock);
    Item item;
    item.error = code;
    s.queues[filter].push_back(std::move(item));
  }
  s.changed.notify_all();
}

// Replaces any earlier script for the same filter.
KHV_SIM_EXPORT void KhvSimFailOpen(const char* filter, std::uint32_t code, int times,
                                   int all_ones) {
  auto& s = sim();
  std::lock_guard g(s.lock);
  s.open_scripts[filter] = OpenScript{code, times, all_ones != 0};
}

// The code that receives get after a shutdown for receiving.
KHV_SIM_EXPORT void KhvSimSetShutdownError(std::uint32_t code) {
  auto& s = sim();
  std::lock_guard g(s.lock);
  s.shutdown_error = code;
}

KHV_SIM_EXPORT std::size_t KhvSimRecordCount() {
  auto& s = sim();
  std::lock_guard g(s.lock);
  return s.records.size();
}

// filter and bytes point into the stored record and remain valid until KhvSimReset.
KHV_SIM_EXPORT int KhvSimRecordAt(std::size_t index, KhvSimRecord* out) {
  auto& s = sim();
  std::lock_guard g(s.lock);
  if (index >= s.records.size() || !out) return 0;
  auto& r = s.records[index];
  *out = r.record;
  out->filter = r.filter.c_str();
  out->bytes = r.bytes.data();
  out->length = static_cast<std::uint32_t>(r.bytes.size());
  return 1;
}

// Waits until at least `count` records of `kind` exist (any kind when 0).
KHV_SIM_EXPORT int KhvSimWaitRecords(int kind, std::size_t count, int timeout_ms) {
  // Counts over every record since the last reset, so count is a running total. Returns 1 as soon
  // as the total is reached and 0 on timeout.
  auto& s = sim();
  std::unique_lock g(s.lock);
  return s.changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t n = 0;
    for (auto& r : s.records)
      if (kind == 0 || r.record.kind == kind) ++n;
    return n >= count;
  }) ? 1 : 0;
}

// Waits until everything queued for `filter` was taken and an open handle of that
// filter sits in a receive again: the host has dealt with every packet fed so far.
KHV_SIM_EXPORT int KhvSimWaitBlocked(const char* filter, int timeout_ms) {
  // Handles that are shut down or closed do not count as waiting.
  auto& s = sim();
  std::unique_lock g(s.lock);
  return s.changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    auto q = s.queues.find(filter);
    if (q != s.queues.end() && !q->second.empty()) return false;
    for (auto& h : s.handles)
      if (h.filter == filter && !h.closed && !h.shutdown && h.blocked > 0) return true;
    return false;
  }) ? 1 : 0;
}
