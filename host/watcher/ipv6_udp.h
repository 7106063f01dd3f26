// The walk over an IPv6 packet's extension headers to its UDP header, one for the watcher's
// parser and the Linux packet library's sniffing test (header only: the library links none
// of the host core).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace khv::watcher {

struct Ipv6Udp {
  std::size_t offset = 40;     // of the UDP header, from the start of the IPv6 header
  bool first_fragment = true;  // false behind a fragment header with a non-zero offset
};

// Nothing unless `packet` is IPv6 and UDP follows the fixed header, through hop-by-hop (0),
// routing (43), fragment (44), authentication (51) and destination-options (60) headers, with
// all 8 bytes of the UDP header within `length`. Encrypted payload (50) or any other protocol
// ends the walk: nothing readable lies behind it.
inline std::optional<Ipv6Udp> findIpv6Udp(const std::uint8_t* packet, std::size_t length) {
  if (packet == nullptr || length < 40 || (packet[0] >> 4) != 6) return std::nullopt;
  Ipv6Udp udp;
  std::uint8_t next = packet[6];
  while (next != 17) {
    if (next != 0 && next != 43 && next != 44 && next != 51 && next != 60) return std::nullopt;
    if (length < udp.offset + 8) return std::nullopt;
    const std::uint8_t* header = packet + udp.offset;
    if (next == 44) {
      if ((((header[2] << 8) | header[3]) & 0xfff8) != 0) udp.first_fragment = false;
      udp.offset += 8;
    } else if (next == 51) {
      udp.offset += 4 * (static_cast<std::size_t>(header[1]) + 2);
    } else {
      udp.offset += 8 * (static_cast<std::size_t>(header[1]) + 1);
    }
    next = header[0];
  }
  if (length < udp.offset + 8) return std::nullopt;
  return udp;
}

}  // namespace khv::watcher
