/*
 * Checks how one adapter is chosen to describe this computer, and how a MAC address is recognised
 * as belonging to it. The interface lists are built in memory, so results do not depend on the
 * network of the machine running the tests. Most cases share the list from twoAdapters, passed
 * directly to chooseAdapter or returned by the replaceable listing function in AdapterSource,
 * which also lets a listing failure be simulated.
 */
#include "companion/adapter.h"

#include <gtest/gtest.h>

namespace velon::companion {
namespace {

using platform::InterfaceAddress;
using platform::IpAddress;
using platform::Ipv4;
using platform::NetInterface;

// The defaults describe a usable interface, so a call spells out only what disqualifies it. An
// empty mac stands for an interface without a hardware address.
NetInterface iface(std::vector<std::uint8_t> mac, std::vector<InterfaceAddress> addresses, bool up = true,
                   bool loopback = false) {
  NetInterface ni;
  ni.up = up;
  ni.loopback = loopback;
  ni.broadcast = true;
  ni.hardwareAddress = std::move(mac);
  ni.addresses = std::move(addresses);
  return ni;
}

InterfaceAddress v4(Ipv4 address, Ipv4 mask) { return {IpAddress(address), IpAddress(mask)}; }

const std::vector<std::uint8_t> kWired{0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22};
const std::vector<std::uint8_t> kWireless{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The order matters: the wired adapter must stay the first usable entry, after the loopback one,
// because the fallback cases expect 192.168.1.7.
std::vector<NetInterface> twoAdapters() {
  // An IPv6 address in fe80::/10, listed ahead of the wired adapter's IPv4 address, so the choice
  // has to look past an adapter's first address.
  platform::Ipv6 v6{};
  v6[0] = 0xfe;
  v6[1] = 0x80;
  return {
      iface({}, {v4({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true),
      iface(kWired, {{IpAddress(v6), IpAddress(platform::Ipv6{})}, v4({192, 168, 1, 7}, {255, 255, 255, 0})}),
      iface(kWireless, {v4({203, 0, 113, 9}, {255, 255, 255, 128})}),
      iface({0x02, 0, 0, 0, 0, 9}, {v4({10, 0, 0, 9}, {255, 0, 0, 0})}, false),
      iface({}, {v4({10, 8, 0, 1}, {255, 255, 255, 0})}),  // a tunnel without hardware address
  };
}

TEST(ChooseAdapter, PrefersTheOutboundAddressElseTheFirstCandidate) {
  auto first = chooseAdapter(twoAdapters(), "den-pc", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Adapter{"den-pc", "AA:BB:CC:00:11:22", "192.168.1.7", "255.255.255.0"}));

  // Public addresses count here too.
  auto preferred = chooseAdapter(twoAdapters(), "den-pc", Ipv4{203, 0, 113, 9});
  ASSERT_TRUE(preferred);
  EXPECT_EQ(*preferred, (Adapter{"den-pc", "02:11:22:33:44:55", "203.0.113.9", "255.255.255.128"}));

  // A preferred address on a down interface or without hardware address is not taken.
  EXPECT_EQ(chooseAdapter(twoAdapters(), "", Ipv4{10, 8, 0, 1})->IpAddress, "192.168.1.7");
  EXPECT_EQ(chooseAdapter(twoAdapters(), "", Ipv4{10, 0, 0, 9})->IpAddress, "192.168.1.7");
}

TEST(ChooseAdapter, NoCandidate) {
  // Each entry misses a different condition: the first has an IPv4 address but is loopback, the
  // second has a hardware address but no IP address.
  std::vector<NetInterface> none{iface({}, {v4({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true),
                                 iface(kWired, {})};
  auto got = chooseAdapter(none, "x", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no network adapter has an IPv4 address");
}

TEST(DefaultAdapter, ListingFailureIsReturned) {
  AdapterSource source;
  source.listInterfaces = []() -> Result<std::vector<NetInterface>> { return fail("list network interfaces: boom"); };
  auto got = DefaultAdapter(source);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "list network interfaces: boom");
}

TEST(IsThisComputer, MatchesSeparatorAndCaseVariantsOnAnyInterface) {
  AdapterSource source;
  source.listInterfaces = []() -> Result<std::vector<NetInterface>> { return twoAdapters(); };
  // Unlike the choice of an adapter, the match also counts interfaces that are down.
  for (const char* yes : {"aa-bb-cc-00-11-22", "AA:BB:CC:00:11:22", "aA:Bb-cC:00:11:22",
                          "02:00:00:00:00:09" /* down interface */}) {
    EXPECT_TRUE(isThisComputer(yes, source)) << yes;
  }
  // The empty string matters because the list holds interfaces without a hardware address, which
  // must not match it. The others lack separators, group the digits differently, differ in the
  // last digit (23 for 22) or end in a space.
  for (const char* no : {"", "aabbcc001122", "aabb.cc00.1122", "aa:bb:cc:00:11:23", "AA:BB:CC:00:11:22 "}) {
    EXPECT_FALSE(isThisComputer(no, source)) << no;
  }
  // The function returns no error, so a failed listing reads as no match, even for an address that
  // matched above.
  source.listInterfaces = []() -> Result<std::vector<NetInterface>> { return fail("no list"); };
  EXPECT_FALSE(isThisComputer("aa-bb-cc-00-11-22", source));
}

}  // namespace
}  // namespace velon::companion
