/*
 * Pins down which address texts are accepted and how addresses are classified. Parsing yields
 * either an IPv4 or an IPv6 value, and toIpv4() then gives the IPv4 form where one exists. The
 * range and network tests work on plain IPv4 values and sit close to the borders, where a wrong
 * mask would show.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace velon::platform {
namespace {

TEST(ParseIpAddress, Ipv4Forms) {
  EXPECT_EQ(parseIpAddress("192.168.1.20"), IpAddress(Ipv4{192, 168, 1, 20}));
  EXPECT_EQ(parseIpAddress("0.0.0.0"), IpAddress(Ipv4{0, 0, 0, 0}));
  EXPECT_EQ(parseIpAddress("255.255.255.255"), IpAddress(kLimitedBroadcast));
  // Parsing is strict: exactly four decimal parts up to 255, with no spaces, signs, prefix length
  // or host names. A leading zero is refused as well, since some parsers read such a part as
  // octal.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
                          "1..3.4", "1.2.3.-4", "1.2.3.4/24", "a.b.c.d", "desk.lan", "1234.1.1.1"}) {
    EXPECT_FALSE(parseIpAddress(bad)) << bad;
  }
}

TEST(ParseIpAddress, Ipv6FormsAndTheirIpv4Form) {
  // The mapped form stays an IPv6 value after parsing; only toIpv4() turns it into IPv4.
  auto mapped = parseIpAddress("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(std::holds_alternative<Ipv6>(*mapped));
  EXPECT_EQ(toIpv4(*mapped), (Ipv4{10, 1, 2, 3}));
  // The same address in hexadecimal groups: a01 is 10 and 1, 203 is 2 and 3. The case of the
  // letters does not matter.
  EXPECT_EQ(toIpv4(*parseIpAddress("::FFFF:a01:203")), (Ipv4{10, 1, 2, 3}));

  // Valid IPv6 without an IPv4 form. The last one ends in dotted decimal but lacks the ffff group,
  // so it is not a mapped address.
  for (const char* v6only : {"::1", "::", "fe80::1", "2001:db8:0:0:0:0:0:1", "::10.1.2.3"}) {
    auto a = parseIpAddress(v6only);
    ASSERT_TRUE(a) << v6only;
    EXPECT_FALSE(toIpv4(*a)) << v6only;
  }
  // Among the mistakes are a second "::", a group of five digits, nine groups, seven groups
  // without "::", a zone name and brackets.
  for (const char* bad : {":::", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "fe80::1%eth0",
                          "[::1]", "::ffff:1.2.3", "g::1"}) {
    EXPECT_FALSE(parseIpAddress(bad)) << bad;
  }
}

TEST(AddressRanges, PrivateLinkLocalLoopback) {
  struct Case {
    Ipv4 a;
    bool priv, linkLocal, loopback;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{10, 0, 0, 0}, true, false, false},
           {{10, 255, 255, 255}, true, false, false},
           {{172, 15, 255, 255}, false, false, false},
           {{172, 16, 0, 1}, true, false, false},
           {{172, 31, 255, 255}, true, false, false},
           {{172, 32, 0, 0}, false, false, false},
           {{192, 168, 0, 1}, true, false, false},
           {{192, 169, 0, 1}, false, false, false},
           {{169, 254, 3, 4}, false, true, false},
           {{169, 253, 3, 4}, false, false, false},
           {{127, 0, 0, 1}, false, false, true},
           {{8, 8, 8, 8}, false, false, false},
           {{255, 255, 255, 255}, false, false, false},
       }) {
    EXPECT_EQ(isPrivate(c.a), c.priv) << formatIpv4(c.a);
    EXPECT_EQ(isLinkLocal(c.a), c.linkLocal) << formatIpv4(c.a);
    EXPECT_EQ(isLoopback(c.a), c.loopback) << formatIpv4(c.a);
  }
}

TEST(Ipv4Network, ContainsByMask) {
  Ipv4Network net{{192, 168, 1, 7}, {255, 255, 255, 0}};
  EXPECT_TRUE(net.contains({192, 168, 1, 255}));
  EXPECT_FALSE(net.contains({192, 168, 2, 1}));
  Ipv4Network wide{{10, 1, 2, 3}, {255, 0, 0, 0}};
  EXPECT_TRUE(wide.contains({10, 200, 0, 1}));
}

}  // namespace
}  // namespace velon::platform
