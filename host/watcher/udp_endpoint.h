// The remote end of a UDP packet: the destination of an outgoing packet, the
// source of an incoming one.
#pragma once

#include <cstdint>
#include <string>

namespace khv::watcher {

struct UdpEndpoint {
  std::string ip;  // "%u.%u.%u.%u" or the standard IPv6 text form
  std::uint16_t port = 0;
};

// `packet` starts at the IP header and holds `length` bytes. False when it is not
// an IPv4 or IPv6 UDP packet whose UDP ports can be read.
bool parseUdpEndpoint(const std::uint8_t* packet, std::uint32_t length, bool outbound,
                      UdpEndpoint& out);

}  // namespace khv::watcher
