// Test side of the simulated packet library. The library exports the five calls
// of the packet contract plus the KhvSim* calls below, through which a test feeds
// packets and failures to the handles that the host opens and reads back what the
// host did. A test reaches the KhvSim* calls through the very module the host
// loaded (same path), so both sides see one state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/runtime/packet_driver.h"

enum KhvSimKind : int {
  KHV_SIM_OPEN = 1,
  KHV_SIM_OPEN_FAILED = 2,
  KHV_SIM_RECV = 3,
  KHV_SIM_RECV_FAILED = 4,
  KHV_SIM_SEND = 5,
  KHV_SIM_SHUTDOWN = 6,
  KHV_SIM_CLOSE = 7,
};

// One call the host made. `ok` is 0 when the call failed (for a close: the handle
// was already closed). `bytes` stays valid until KhvSimReset.
struct KhvSimRecord {
  int kind;
  int handle_id;  // 1 for the first handle opened since the last reset; 0 for a failed open
  const char* filter;
  int layer;
  std::int16_t priority;
  std::uint64_t flags;
  int how;
  std::uint32_t code;  // error code of a failed call
  int ok;
  std::int64_t time_ns;
  const std::uint8_t* bytes;
  std::uint32_t length;
  khv::divert::Address address;
};

extern "C" {
using KhvSimResetFn = void (*)();
using KhvSimSetClockFn = void (*)(std::int64_t (*now_ns)());
using KhvSimInjectFn = void (*)(const char* filter, const void* bytes, std::uint32_t length,
                                int outbound);
using KhvSimInjectRecvErrorFn = void (*)(const char* filter, std::uint32_t code);
using KhvSimFailOpenFn = void (*)(const char* filter, std::uint32_t code, int times,
                                  int all_ones);
using KhvSimSetShutdownErrorFn = void (*)(std::uint32_t code);
using KhvSimRecordCountFn = std::size_t (*)();
using KhvSimRecordAtFn = int (*)(std::size_t index, KhvSimRecord* out);
using KhvSimWaitRecordsFn = int (*)(int kind, std::size_t count, int timeout_ms);
using KhvSimWaitBlockedFn = int (*)(const char* filter, int timeout_ms);
}
