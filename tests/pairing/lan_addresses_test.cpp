/*
 * Checks two conversions of the pairing code: choosing LAN addresses from a list of network
 * interfaces, and turning a session into JSON and back. The interfaces are built in memory by two
 * small helpers, so the results do not depend on the machine the tests run on.
 */
#include "pairing/lan_addresses.h"

#include <gtest/gtest.h>

#include "pairing/session.h"

namespace velon::pairing {
namespace {

platform::NetInterface interface(std::string name, bool up, bool loopback, std::vector<platform::IpAddress> addresses) {
  platform::NetInterface result;
  result.name = std::move(name);
  result.up = up;
  result.loopback = loopback;
  // The same address fills both members of an entry, so a case gives each address just once.
  for (auto& address : addresses) result.addresses.push_back({address, address});
  return result;
}

// The parse result is dereferenced as it is, so the text must be a valid address. IPv6 text works
// too, as fe80::1 below shows.
platform::IpAddress v4(std::string_view text) { return *platform::parseIpAddress(text); }

TEST(LANAddresses, PrivateIPv4OfInterfacesThatAreUpAndNotLoopbackAtMostThree) {
  struct Case {
    std::string name;
    std::vector<platform::NetInterface> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"ranges",
       {interface("eth0", true, false,
                  {v4("10.1.2.3"), v4("172.16.0.1"), v4("172.32.0.1"), v4("8.8.8.8"), v4("169.254.1.1")})},
       {"10.1.2.3", "172.16.0.1"}},
      {"down and loopback skipped",
       {interface("lo", true, true, {v4("127.0.0.1"), v4("10.9.9.9")}), interface("eth1", false, false, {v4("192.168.5.5")}),
        interface("wlan0", true, false, {v4("192.168.1.20")})},
       {"192.168.1.20"}},
      {"IPv6 and mapped IPv4 skipped",
       {interface("eth0", true, false, {v4("fe80::1"), v4("::ffff:192.168.1.7"), v4("fd00::1"), v4("192.168.1.8")})},
       {"192.168.1.8"}},
      {"first three in order",
       {interface("a", true, false, {v4("192.168.1.1"), v4("10.0.0.1")}),
        interface("b", true, false, {v4("172.20.0.1"), v4("10.0.0.2")})},
       {"192.168.1.1", "10.0.0.1", "172.20.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lanAddressesOf(c.interfaces), c.expected);
  }
}

TEST(Session, JsonCarriesTheUriAndTheExpiryAsATimeThatReadsBackTheSame) {
  Session session{"velon://bridge/pair?a=x", Time::fromUnix(1'800'000'000, 120'000'000)};
  Json json = sessionToJson(session);
  ASSERT_TRUE(json.is_object());
  // uri comes first although expiresAt sorts before it, so the members must not be put in
  // alphabetical order.
  EXPECT_EQ(json.begin().key(), "uri");
  std::string expires = json["expiresAt"].get<std::string>();
  EXPECT_NE(expires.find(".12"), std::string::npos) << expires;
  auto back = sessionFromJson(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, session);
}

}  // namespace
}  // namespace velon::pairing
