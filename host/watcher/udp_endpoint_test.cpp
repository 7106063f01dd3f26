#include "host/watcher/udp_endpoint.h"

#include <gtest/gtest.h>

#include "host/watcher/test_packets.h"

namespace {

using namespace khv::testing;
using khv::watcher::parseUdpEndpoint;
using khv::watcher::UdpEndpoint;

bool parse(const Bytes& p, bool outbound, UdpEndpoint& e, std::size_t length = SIZE_MAX) {
  if (length == SIZE_MAX) length = p.size();
  return parseUdpEndpoint(p.data(), static_cast<std::uint32_t>(length), outbound, e);
}

TEST(ParseUdpEndpoint, Ipv4RemoteSideByDirection) {
  UdpEndpoint e;
  // Outgoing from local port 31000 to remote port 5000: the destination.
  const Bytes out = ipv4Udp("192.168.1.5", "20.1.2.3", 31000, 5000);
  ASSERT_TRUE(parse(out, true, e));
  EXPECT_EQ(e.ip, "20.1.2.3");
  EXPECT_EQ(e.port, 5000);
  // Incoming from remote port 30500: the source.
  const Bytes in = ipv4Udp("8.9.10.11", "192.168.1.5", 30500, 50123);
  ASSERT_TRUE(parse(in, false, e));
  EXPECT_EQ(e.ip, "8.9.10.11");
  EXPECT_EQ(e.port, 30500);
  // No leading zeros, full range of bytes.
  ASSERT_TRUE(parse(ipv4Udp("0.0.0.0", "255.0.10.1", 1, 65535), true, e));
  EXPECT_EQ(e.ip, "255.0.10.1");
  EXPECT_EQ(e.port, 65535);
  // Options widen the header: ports come from after them.
  ASSERT_TRUE(parse(ipv4Udp("1.1.1.1", "2.2.2.2", 1234, 3075, 4, 17, 7), true, e));
  EXPECT_EQ(e.port, 3075);
}

TEST(ParseUdpEndpoint, Ipv4Rejects) {
  UdpEndpoint e;
  const Bytes udp = ipv4Udp("1.1.1.1", "2.2.2.2", 1, 2, 0);  // exactly 28 bytes
  EXPECT_TRUE(parse(udp, true, e));
  EXPECT_FALSE(parse(udp, true, e, 27));  // shorter than header + 8
  EXPECT_FALSE(parse(udp, true, e, 0));
  EXPECT_FALSE(parse(ipv4Udp("1.1.1.1", "2.2.2.2", 1, 2, 4, 6), true, e));  // TCP
  EXPECT_FALSE(parse(ipv4Udp("1.1.1.1", "2.2.2.2", 1, 2, 4, 17, 7), true, e, 35));
  // A header length too small to hold the addresses.
  Bytes bad = udp;
  bad[0] = 0x44;
  EXPECT_FALSE(parse(bad, true, e));
  bad[0] = 0x54;  // version 5
  EXPECT_FALSE(parse(bad, true, e));
}

TEST(ParseUdpEndpoint, Ipv6PlainAndWithEachExtensionHeader) {
  struct Case {
    const char* name;
    std::initializer_list<Ext> exts;
    std::size_t udp_at;
  };
  const Case cases[] = {
      {"plain", {}, 40},
      {"hop-by-hop 8", {{0, 8}}, 48},
      {"hop-by-hop 16", {{0, 16}}, 56},
      {"routing", {{43, 24}}, 64},
      {"fragment", {{44, 8}}, 48},
      {"authentication", {{51, 12}}, 52},
      {"destination options", {{60, 8}}, 48},
      {"chain", {{0, 8}, {43, 16}, {44, 8}, {51, 16}, {60, 8}}, 96},
  };
  for (const Case& c : cases) {
    const Bytes p = ipv6Udp("2001:db8::1", "2a02:d9c0::5", 30001, 31002, c.exts);
    ASSERT_EQ(p.size(), c.udp_at + 12) << c.name;
    UdpEndpoint e;
    ASSERT_TRUE(parse(p, true, e)) << c.name;
    EXPECT_EQ(e.ip, "2a02:d9c0::5") << c.name;
    EXPECT_EQ(e.port, 31002) << c.name;
    ASSERT_TRUE(parse(p, false, e)) << c.name;
    EXPECT_EQ(e.ip, "2001:db8::1") << c.name;
    EXPECT_EQ(e.port, 30001) << c.name;
    // Cut inside the UDP header: fails.
    EXPECT_FALSE(parse(p, true, e, c.udp_at + 7)) << c.name;
    EXPECT_TRUE(parse(p, true, e, c.udp_at + 8)) << c.name;
  }
}

TEST(ParseUdpEndpoint, Ipv6Rejects) {
  UdpEndpoint e;
  const Bytes plain = ipv6Udp("::1", "2001:db8::2", 1, 2, {}, 0);  // 48 bytes
  EXPECT_TRUE(parse(plain, true, e));
  EXPECT_FALSE(parse(plain, true, e, 47));
  // Encrypted payload ends the walk.
  EXPECT_FALSE(parse(ipv6Udp("::1", "2001:db8::2", 1, 2, {{0, 8}}, 8, 50), true, e));
  EXPECT_FALSE(parse(ipv6Udp("::1", "2001:db8::2", 1, 2, {}, 8, 50), true, e));
  // TCP behind an extension header.
  EXPECT_FALSE(parse(ipv6Udp("::1", "2001:db8::2", 1, 2, {{60, 8}}, 8, 6), true, e));
  // An extension header that claims more bytes than the packet holds.
  Bytes longer = ipv6Udp("::1", "2001:db8::2", 1, 2, {{0, 8}}, 8);
  longer[41] = 200;
  EXPECT_FALSE(parse(longer, true, e));
  // A later fragment: behind its fragment header lies the middle of a datagram, no ports.
  Bytes later = ipv6Udp("::1", "2001:db8::2", 1, 2, {{44, 8}}, 8);
  EXPECT_TRUE(parse(later, true, e));
  later[43] = 0x08;  // fragment offset 1 (8 bytes)
  EXPECT_FALSE(parse(later, true, e));
  // Standard text form.
  ASSERT_TRUE(parse(ipv6Udp("fe80::1", "2001:0db8:0000:0000:0000:ff00:0042:8329", 1, 3075), true, e));
  EXPECT_EQ(e.ip, "2001:db8::ff00:42:8329");
}

}  // namespace
