// Interfaces and ICMP echo against a test host: a veth pair to a namespace of our own.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/echo.h"
#include "platform/interfaces.h"
#include "platform/test_hosts.h"

namespace velon::platform {
namespace {

using namespace std::chrono_literals;

// The other end of the test link, which answers echo requests.
const Ipv4 kHost{10, 213, 21, 2};
// Lies in the same /24 network as kHost, so requests go out on the test link, but no host there
// has this address.
const Ipv4 kUnused{10, 213, 21, 99};

TEST(ListInterfaces, FindsTheTestLinkWithItsFlagsAndAddresses) {
  VELON_REQUIRE_TEST_HOSTS();
  auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().text();
  // The link is found by its hardware address, so the test does not depend on an interface name.
  const std::vector<std::uint8_t> mac{0x02, 0x00, 0x5e, 0x21, 0x00, 0x01};
  auto link = std::find_if(interfaces->begin(), interfaces->end(),
                           [&](const NetInterface& ni) { return ni.hardwareAddress == mac; });
  ASSERT_NE(link, interfaces->end());
  EXPECT_TRUE(link->up);
  EXPECT_TRUE(link->broadcast);
  EXPECT_FALSE(link->loopback);
  EXPECT_EQ(formatHardwareAddress(link->hardwareAddress), "02:00:5e:21:00:01");
  // An interface may carry further addresses, such as an IPv6 link-local one, so the expected
  // address only has to be among them, with the /24 mask.
  bool found = false;
  for (const InterfaceAddress& a : link->addresses) {
    if (a.address == IpAddress(Ipv4{10, 213, 21, 1})) {
      found = true;
      EXPECT_EQ(a.mask, IpAddress(Ipv4{255, 255, 255, 0}));
    }
  }
  EXPECT_TRUE(found);

  auto loop = std::find_if(interfaces->begin(), interfaces->end(),
                           [](const NetInterface& ni) { return ni.loopback; });
  ASSERT_NE(loop, interfaces->end());
  // A loopback interface has no hardware address, and the listing must say so with an empty value
  // rather than with zero bytes.
  EXPECT_TRUE(loop->hardwareAddress.empty());
}

// Gives the modes to be tried on this system. The first differs by platform; Raw and Automatic are
// tried on both.
std::vector<EchoMode> modesHere() {
#ifdef _WIN32
  return {EchoMode::System, EchoMode::Raw, EchoMode::Automatic};
#else
  return {EchoMode::Datagram, EchoMode::Raw, EchoMode::Automatic};
#endif
}

TEST(Echo, TestHostAnswersInEveryMode) {
  VELON_REQUIRE_TEST_HOSTS();
  for (EchoMode mode : modesHere()) {
    auto echo = openEchoSocket(kHost, mode);
    ASSERT_TRUE(echo) << static_cast<int>(mode) << ": " << echo.error().text();
    // One deadline covers sending and receiving together, so a mode takes 5 s at worst.
    auto until = std::chrono::steady_clock::now() + 5s;
    ASSERT_TRUE((*echo)->send(5, until));
    auto reply = (*echo)->receive(until);
    ASSERT_TRUE(reply) << reply.error().text();
    // Two layers are checked apart: a failed result is a socket error, while an empty value means
    // that no reply came in time.
    ASSERT_TRUE(reply->has_value()) << "no reply in mode " << static_cast<int>(mode);
    // The sequence number ties the reply to the request sent above.
    EXPECT_EQ((*reply)->sequence, 5);
    EXPECT_GE((*reply)->roundTrip.count(), 0);
    EXPECT_LT((*reply)->roundTrip, 5s);
  }
}

TEST(Echo, UnusedAddressStaysSilent) {
  VELON_REQUIRE_TEST_HOSTS();
  for (EchoMode mode : modesHere()) {
    auto echo = openEchoSocket(kUnused, mode);
    ASSERT_TRUE(echo) << echo.error().text();
    // Kept short because silence uses up the whole wait, once for each mode.
    auto until = std::chrono::steady_clock::now() + 300ms;
    auto sent = (*echo)->send(1, until);
    // Both outcomes are right: the request may go out unanswered, or the system may already report
    // that the address cannot be reached. Other errors fail the test.
    EXPECT_TRUE(sent || isUnreachable(sent.error())) << sent.error().text();
    auto reply = (*echo)->receive(until);
    // Even after an unreachable send, receiving must end as a success without a reply.
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(reply->has_value());
  }
}

}  // namespace
}  // namespace velon::platform
