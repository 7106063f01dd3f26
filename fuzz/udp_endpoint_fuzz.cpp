// parseUdpEndpoint over arbitrary bytes, both directions. Whether a packet is readable does
// not depend on the direction, and what comes out must be an address of the packet's family.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/watcher/udp_endpoint.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "udp_endpoint_fuzz: %s\n", what);
  std::abort();
}

void checkAddress(const std::uint8_t* packet, const khv::watcher::UdpEndpoint& e, bool outbound) {
  unsigned char bytes[16];
  if ((packet[0] >> 4) == 4) {
    if (inet_pton(AF_INET, e.ip.c_str(), bytes) != 1) fail("not an IPv4 text");
    if (std::memcmp(bytes, packet + (outbound ? 16 : 12), 4) != 0) fail("IPv4 address of the other side");
  } else {
    if (inet_pton(AF_INET6, e.ip.c_str(), bytes) != 1) fail("not an IPv6 text");
    if (std::memcmp(bytes, packet + (outbound ? 24 : 8), 16) != 0) fail("IPv6 address of the other side");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's length, so reading past it is caught.
  std::vector<std::uint8_t> packet(data, data + size);
  const auto length = static_cast<std::uint32_t>(size);
  khv::watcher::UdpEndpoint out, in;
  const bool outbound_ok = khv::watcher::parseUdpEndpoint(packet.data(), length, true, out);
  const bool inbound_ok = khv::watcher::parseUdpEndpoint(packet.data(), length, false, in);
  if (outbound_ok != inbound_ok) fail("readable in one direction only");
  if (outbound_ok) {
    checkAddress(packet.data(), out, true);
    checkAddress(packet.data(), in, false);
  }
  return 0;
}
