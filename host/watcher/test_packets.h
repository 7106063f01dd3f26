// Builds IPv4 and IPv6 UDP packets for the packet-path tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace khv::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes v big-endian, high byte first: 5000 (0x1388) becomes 0x13, 0x88. Bits above the low 16
// are dropped.
inline void put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline Bytes udpHeader(unsigned src_port, unsigned dst_port, std::size_t payload) {
  // Every payload byte is 0xAB; only the first 8 header bytes are overwritten, and the checksum
  // stays 0.
  Bytes u(8 + payload, 0xAB);
  put16(u, 0, src_port);
  put16(u, 2, dst_port);
  put16(u, 4, static_cast<unsigned>(8 + payload));
  put16(u, 6, 0);
  return u;
}

inline Bytes ipv4Udp(const std::string& src, const std::string& dst, unsigned src_port,
                     unsigned dst_port, std::size_t payload = 4, std::uint8_t protocol = 17,
                     unsigned ihl = 5) {
  // ihl counts 32-bit words, so ihl 7 gives a 28-byte header whose last 8 bytes act as zeroed
  // options; byte 0 puts version 4 in the high nibble.
  Bytes p(ihl * 4, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, src.c_str(), &p[12]);
  inet_pton(AF_INET, dst.c_str(), &p[16]);
  Bytes u = udpHeader(src_port, dst_port, payload);
  p.insert(p.end(), u.begin(), u.end());
  // The total length is written last, once the UDP part is appended: 20 + 8 + 4 = 32 by default.
  put16(p, 2, static_cast<unsigned>(p.size()));
  return p;
}

// One extension header: its type and its whole encoded size in bytes.
struct Ext {
  std::uint8_t type;
  std::size_t size;
};

inline Bytes ipv6Udp(const std::string& src, const std::string& dst, unsigned src_port,
                     unsigned dst_port, std::initializer_list<Ext> exts = {},
                     std::size_t payload = 4, std::uint8_t last = 17) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[7] = 64;
  inet_pton(AF_INET6, src.c_str(), &p[8]);
  inet_pton(AF_INET6, dst.c_str(), &p[24]);
  // Each extension header's type goes into the previous header's next-header byte, and the new
  // header's byte 0 becomes the next slot.
  std::size_t next_at = 6;  // where the current "next header" value lives
  for (const Ext& e : exts) {
    p[next_at] = e.type;
    const std::size_t at = p.size();
    p.resize(at + e.size, 0);
    // The length byte counts 4-byte units minus 2 for type 51 (12 bytes gives 1) and 8-byte units
    // minus 1 otherwise (24 gives 2); type 44 has none.
    if (e.type == 51)
      p[at + 1] = static_cast<std::uint8_t>(e.size / 4 - 2);
    else if (e.type != 44)
      p[at + 1] = static_cast<std::uint8_t>(e.size / 8 - 1);
    next_at = at;
  }
  p[next_at] = last;
  Bytes u = udpHeader(src_port, dst_port, payload);
  p.insert(p.end(), u.begin(), u.end());
  // The payload length leaves out the 40-byte fixed header.
  put16(p, 4, static_cast<unsigned>(p.size() - 40));
  return p;
}

}  // namespace khv::testing
