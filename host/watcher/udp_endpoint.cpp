/*
 * Extracts the far end of a UDP packet that starts at its IP header: the destination for an
 * outbound packet, the source for an inbound one. IPv4 is read straight from its header, whose
 * length comes from the low nibble of byte 0. For IPv6, findIpv6Udp walks to the UDP header and
 * reports its offset and whether this is the first fragment. The address is turned into text, then
 * takePorts reads the matching port from the UDP header.
 */
#include "host/watcher/udp_endpoint.h"

#include "host/watcher/ipv6_udp.h"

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

// The UDP source port is in bytes 0-1 and the destination port in bytes 2-3.
void takePorts(const std::uint8_t* udp, bool outbound, UdpEndpoint& out) {
  out.port = outbound ? be16(udp + 2) : be16(udp);
}

}  // namespace

bool parseUdpEndpoint(const std::uint8_t* packet, std::uint32_t length, bool outbound,
                      UdpEndpoint& out) {
  if (length == 0 || packet == nullptr) return false;
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    // For example, 0x45 gives 20 bytes and 0x47 gives 28.
    const std::uint32_t header = (packet[0] & 0x0Fu) * 4u;
    // A header length below 20 cannot hold the addresses read below.
    if (header < 20 || length < header + 8 || packet[9] != kUdp) return false;
    // The IPv4 destination address is at byte 16 and the source at byte 12.
    const std::uint8_t* a = packet + (outbound ? 16 : 12);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    out.ip = text;
    takePorts(packet + header, outbound, out);
    return true;
  }
  if (version == 6) {
    // A later fragment carries no UDP header, only the middle of a datagram.
    const auto udp = findIpv6Udp(packet, length);
    // 48 is the 40-byte fixed header plus the 8-byte UDP header.
    if (length < 48 || !udp || !udp->first_fragment) return false;
    // The IPv6 source address is at byte 8 and the destination at byte 24.
    const std::uint8_t* a = packet + (outbound ? 24 : 8);
    char text[65];
    if (!inet_ntop(AF_INET6, a, text, sizeof text)) return false;
    out.ip = text;
    takePorts(packet + udp->offset, outbound, out);
    return true;
  }
  // Any other version fails, and out is left unwritten.
  return false;
}

}  // namespace khv::watcher
