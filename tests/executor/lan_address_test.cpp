/*
 * Checks the address rules behind LAN commands: which addresses count as local, which interface
 * networks are usable, and where a wake packet goes and on which port. The inputs are fixed
 * values, so no real interface or network is involved. The parts build on one form, an address
 * with its mask: localNetworks picks such pairs from interfaces, directedBroadcast turns one into
 * a broadcast address, and wakeAddresses takes a list of them to work out its destinations.
 */
#include "executor/lan_address.h"

#include <gtest/gtest.h>

namespace velon::executor {
namespace {

using platform::IpAddress;
using platform::NetInterface;

// Dereferences the parse result unchecked, so pass only valid IPv4 literals.
Ipv4 ip(const char* text) { return *platform::parseIpv4(text); }

// Keeps the order of the endpoints, so comparing these texts also pins the order of the
// destinations.
std::vector<std::string> texts(const std::vector<Endpoint4>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(platform::formatEndpoint(e));
  return out;
}

TEST(QualifiesAsLocal, RangesAndFamilies) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: does not qualify
  };
  for (const Case& c : std::initializer_list<Case>{
           {"192.168.1.20", "192.168.1.20"},
           {"10.9.8.7", "10.9.8.7"},
           {"172.20.0.1", "172.20.0.1"},
           {"169.254.7.7", "169.254.7.7"},
           {"255.255.255.255", "255.255.255.255"},
           {"::ffff:192.168.1.2", "192.168.1.2"},
           {"127.0.0.1", nullptr},
           {"8.8.8.8", nullptr},
           {"192.168.1.255", "192.168.1.255"},
           {"fe80::1", nullptr},
           {"0.0.0.0", nullptr},
       }) {
    auto got = qualifiesAsLocal(*platform::parseIpAddress(c.text));
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(platform::formatIpv4(*got), c.expected);
    }
  }
}

TEST(ValidateLANAddress, AcceptsPrivateAndLinkLocalLiteralsOnly) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {"192.168.1.20", nullptr},
           {"169.254.1.2", nullptr},
           {"::ffff:10.0.0.3", nullptr},
           {"desk.lan", "target must be an IPv4 address"},
           {"", "target must be an IPv4 address"},
           {"fe80::1", "target must be an IPv4 address"},
           {"127.0.0.1", "target must be a private network address"},
           {"255.255.255.255", "target must be a private network address"},
           {"1.1.1.1", "target must be a private network address"},
       }) {
    auto got = validateLANAddress(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

// The three flags are adjacent bools, so swapping two of them in a call still compiles.
NetInterface iface(bool up, bool broadcast, bool loopback, std::vector<platform::InterfaceAddress> addresses) {
  NetInterface ni;
  ni.up = up;
  ni.broadcast = broadcast;
  ni.loopback = loopback;
  ni.addresses = std::move(addresses);
  return ni;
}

platform::InterfaceAddress v4(const char* address, const char* mask) {
  return {IpAddress(ip(address)), IpAddress(ip(mask))};
}

TEST(LocalNetworks, KeepsPrivateIpv4OnUsableInterfaces) {
  platform::Ipv6 v6{};
  v6[0] = 0xfe;
  v6[1] = 0x80;
  platform::Ipv6 mask16{};
  for (int i = 0; i < 16; ++i) mask16[static_cast<std::size_t>(i)] = 0xff;
  mask16[15] = 0;
  std::vector<NetInterface> interfaces{
      iface(true, true, false, {v4("192.168.1.7", "255.255.255.0"), v4("8.8.4.4", "255.255.255.0"),
                                {IpAddress(v6), IpAddress(mask16)}, v4("169.254.3.3", "255.255.0.0")}),
      iface(false, true, false, {v4("10.1.0.1", "255.255.0.0")}),       // down
      iface(true, false, false, {v4("10.2.0.1", "255.255.0.0")}),       // point-to-point
      iface(true, true, true, {v4("10.3.0.1", "255.0.0.0")}),           // loopback
      // An IPv4 address given with a 16-byte mask counts by its last four bytes.
      iface(true, true, false, {{IpAddress(ip("172.16.5.5")), IpAddress(mask16)}}),
  };
  auto networks = localNetworks(interfaces);
  ASSERT_EQ(networks.size(), 2u);
  // The network keeps the interface's own address, not the masked 192.168.1.0.
  EXPECT_EQ(networks[0], (Ipv4Network{ip("192.168.1.7"), ip("255.255.255.0")}));
  EXPECT_EQ(networks[1], (Ipv4Network{ip("172.16.5.5"), ip("255.255.255.0")}));
}

TEST(DirectedBroadcast, OrsTheInvertedMask) {
  EXPECT_EQ(directedBroadcast({ip("192.168.1.20"), ip("255.255.255.0")}), ip("192.168.1.255"));
  EXPECT_EQ(directedBroadcast({ip("10.1.2.3"), ip("255.255.240.0")}), ip("10.1.15.255"));
  EXPECT_EQ(directedBroadcast({ip("10.1.2.3"), ip("255.255.255.255")}), ip("10.1.2.3"));
}

TEST(WakeAddresses, DestinationsForEachKindOfDeviceAddress) {
  std::vector<Ipv4Network> home{{ip("192.168.1.7"), ip("255.255.255.0")}};
  std::vector<Ipv4Network> two{{ip("192.168.1.7"), ip("255.255.255.0")}, {ip("10.20.0.5"), ip("255.255.0.0")}};

  // The order is the device itself, its network's broadcast, then the limited broadcast.
  EXPECT_EQ(texts(wakeAddresses(9, ip("192.168.1.20"), home)),
            (std::vector<std::string>{"192.168.1.20:9", "192.168.1.255:9", "255.255.255.255:9"}));
  // Outside every local network: a /24 is assumed.
  EXPECT_EQ(texts(wakeAddresses(9, ip("10.9.8.7"), home)),
            (std::vector<std::string>{"10.9.8.7:9", "10.9.8.255:9", "255.255.255.255:9"}));
  // The mask of the network that contains the device.
  EXPECT_EQ(texts(wakeAddresses(7, ip("10.20.3.4"), two)),
            (std::vector<std::string>{"10.20.3.4:7", "10.20.255.255:7", "255.255.255.255:7"}));
  // No device address, or the limited broadcast: every local network's broadcast.
  for (const std::optional<Ipv4>& none : {std::optional<Ipv4>(), std::optional(platform::kLimitedBroadcast)}) {
    EXPECT_EQ(texts(wakeAddresses(9, none, two)),
              (std::vector<std::string>{"192.168.1.255:9", "10.20.255.255:9", "255.255.255.255:9"}));
    // With no local network known the limited broadcast is still left, so a wake has somewhere to
    // go.
    EXPECT_EQ(texts(wakeAddresses(9, none, {})), (std::vector<std::string>{"255.255.255.255:9"}));
  }
}

TEST(WakeAddresses, DuplicatesAreSentOnce) {
  // Two interfaces on one network.
  std::vector<Ipv4Network> twice{{ip("192.168.1.7"), ip("255.255.255.0")}, {ip("192.168.1.8"), ip("255.255.255.0")}};
  EXPECT_EQ(texts(wakeAddresses(9, std::nullopt, twice)),
            (std::vector<std::string>{"192.168.1.255:9", "255.255.255.255:9"}));
  // A device address that is its network's broadcast address.
  EXPECT_EQ(texts(wakeAddresses(9, ip("192.168.1.255"), twice)),
            (std::vector<std::string>{"192.168.1.255:9", "255.255.255.255:9"}));
}

TEST(TargetPort, DefaultAndRange) {
  // Port 0 means none was given and takes the default; 1 and 65535 are the inclusive ends of the
  // range.
  EXPECT_EQ(targetPort(0, 9), 9);
  EXPECT_EQ(targetPort(1, 9), 1);
  EXPECT_EQ(targetPort(65535, 9), 65535);
  // The low 32 bits of 1 << 40 are all zero, so narrowing it before the check would turn it into 0
  // and quietly pick the default port. The range has to be tested on the 64-bit value.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{1} << 40}) {
    auto got = targetPort(bad, 9);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "target port must be between 1 and 65535");
  }
}

}  // namespace
}  // namespace velon::executor
