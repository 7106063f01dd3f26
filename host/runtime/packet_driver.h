// The contract between the host and its packet library (WinDivert 2.2 on Windows,
// our own library on Linux, the simulated one in tests). Declared from what the
// host passes and relies on; every thread loads the library by path and resolves
// these five exports by name.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef _WIN32
#define KHV_DIVERT_CALL __cdecl
#else
#define KHV_DIVERT_CALL
#endif

namespace khv::divert {

using Handle = void*;

// The 80-byte address record. The host reads only the Outbound bit and otherwise
// hands the record back whole to the send call that goes with the packet.
struct Address {
  std::int64_t timestamp;
  std::uint32_t flags;  // bits 0-7 layer, 8-15 event, 16 sniffed, 17 outbound
  std::uint32_t reserved;
  std::uint8_t data[64];
};
static_assert(sizeof(Address) == 80, "the address record is 80 bytes");

inline constexpr std::uint32_t kOutboundBit = 1u << 17;

inline bool isOutbound(const Address& a) { return (a.flags & kOutboundBit) != 0; }
inline void setOutbound(Address& a, bool outbound) {
  a.flags = outbound ? (a.flags | kOutboundBit) : (a.flags & ~kOutboundBit);
}

using OpenFn = Handle(KHV_DIVERT_CALL*)(const char* filter, int layer, std::int16_t priority,
                                        std::uint64_t flags);
using RecvFn = int(KHV_DIVERT_CALL*)(Handle handle, void* packet, std::uint32_t packet_len,
                                     std::uint32_t* recv_len, Address* address);
using SendFn = int(KHV_DIVERT_CALL*)(Handle handle, const void* packet, std::uint32_t packet_len,
                                     std::uint32_t* send_len, const Address* address);
using ShutdownFn = int(KHV_DIVERT_CALL*)(Handle handle, int how);
using CloseFn = int(KHV_DIVERT_CALL*)(Handle handle);

inline constexpr const char* kOpenExport = "WinDivertOpen";
inline constexpr const char* kRecvExport = "WinDivertRecv";
inline constexpr const char* kSendExport = "WinDivertSend";
inline constexpr const char* kShutdownExport = "WinDivertShutdown";
inline constexpr const char* kCloseExport = "WinDivertClose";

// A failed open returns null or the all-ones value.
inline bool isInvalidHandle(Handle h) {
  return h == nullptr || reinterpret_cast<std::uintptr_t>(h) == ~std::uintptr_t{0};
}

inline constexpr int kLayerNetwork = 0;
inline constexpr std::uint64_t kFlagSniff = 1;
inline constexpr std::uint64_t kFlagRecvOnly = 4;
inline constexpr int kShutdownRecv = 1;
inline constexpr std::uint32_t kPacketBufferSize = 65535;

struct FilterSpec {
  const char* text;
  int layer;
  std::int16_t priority;
  std::uint64_t flags;
};

// Copies of the game-server traffic, both directions; never blocks anything.
inline constexpr FilterSpec kWatcherFilter{
    "udp and ((udp.DstPort >= 30000 and udp.DstPort <= 32000) or "
    "(udp.SrcPort >= 30000 and udp.SrcPort <= 32000))",
    kLayerNetwork, -100, kFlagSniff | kFlagRecvOnly};

// Matchmaking traffic, diverted: it leaves only when sent again.
inline constexpr FilterSpec kRouterFilter{"udp.DstPort == 3075", kLayerNetwork, 100, 0};

// Receive failures that only mean "no packet this time".
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorQuiet758 = 758;

inline bool isQuietReceiveError(std::uint32_t code) {
  return code == kErrorTimeout || code == kErrorSemTimeout || code == kErrorOperationAborted ||
         code == kErrorQuiet758;
}

// The library's file in the runtime folder.
#ifdef _WIN32
inline constexpr const char* kLibraryFile = "WinDivert64.dll";
#else
inline constexpr const char* kLibraryFile = "libkhvdivert.so";
#endif

// The reason for the calling thread's last failed library call. Windows keeps it
// in the thread's last-error value; our Linux libraries store it in the thread's
// errno, the Unix form of the same per-thread slot. Read it right after the call.
std::uint32_t lastError();

}  // namespace khv::divert
