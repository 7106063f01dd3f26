#include "host/watcher/udp_endpoint.h"

#include <cstdio>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

namespace khv::watcher {
namespace {

constexpr std::uint8_t kUdp = 17;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void takePorts(const std::uint8_t* udp, bool outbound, UdpEndpoint& out) {
  out.port = outbound ? be16(udp + 2) : be16(udp);
}

}  // namespace

bool parseUdpEndpoint(const std::uint8_t* packet, std::uint32_t length, bool outbound,
                      UdpEndpoint& out) {
  if (length == 0 || packet == nullptr) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    const std::uint32_t header = (packet[0] & 0x0Fu) * 4u;
    // A header length below 20 cannot hold the addresses read below.
    if (header < 20 || length < header + 8 || packet[9] != kUdp) return false;
    const std::uint8_t* a = packet + (outbound ? 16 : 12);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    out.ip = text;
    takePorts(packet + header, outbound, out);
    return true;
  }
  if (version == 6) {
    if (length < 48) return false;
    std::uint8_t next = packet[6];
    std::uint32_t offset = 40;
    while ((next == 0 || next == 43 || next == 44 || next == 51 || next == 60) &&
           length >= offset + 8) {
      const std::uint8_t type = next;
      const std::uint32_t field = packet[offset + 1];
      next = packet[offset];
      if (type == 44)
        offset += 8;
      else if (type == 51)
        offset += 4 * (field + 2);
      else
        offset += 8 * (field + 1);
    }
    // Encrypted payload (50) or any other protocol: nothing readable behind it.
    if (next != kUdp || length < offset + 8) return false;
    const std::uint8_t* a = packet + (outbound ? 24 : 8);
    char text[65];
    if (!inet_ntop(AF_INET6, a, text, sizeof text)) return false;
    out.ip = text;
    takePorts(packet + offset, outbound, out);
    return true;
  }
  return false;
}

}  // namespace khv::watcher
