/*
 * Checks which addresses count as being on a subnet the computer is connected to. The free
 * functions are given hand-made interfaces, so masks and down interfaces are tested without the
 * real network. The ConnectedSubnets tests pass in their own listing function and count its calls,
 * which shows when the cached list is reused and when it is replaced.
 */
#include "platform/connected_subnets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velon::platform {
namespace {

using namespace std::chrono_literals;

NetInterface up(Ipv4 address, Ipv4 mask) {
  NetInterface nic;
  nic.up = true;
  nic.addresses = {{address, mask}};
  return nic;
}

TEST(ConnectedSubnets, TheSubnetsOfInterfacesThatAreUpWithAMask) {
  NetInterface down = up({203, 0, 113, 5}, {255, 255, 255, 0});
  down.up = false;
  NetInterface both = up({100, 64, 7, 20}, {255, 255, 252, 0});
  // The IPv6 pair on the same interface must not appear in the IPv4 list or disturb the entry
  // before it.
  both.addresses.push_back({Ipv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Ipv6{0xff, 0xff}});
  const std::vector<NetInterface> interfaces = {down, both, up({192, 0, 2, 1}, {0, 0, 0, 0})};
  EXPECT_EQ(connectedSubnets(interfaces), (std::vector<Ipv4Network>{{{100, 64, 7, 20}, {255, 255, 252, 0}}}));
  EXPECT_TRUE(onConnectedSubnet({100, 64, 4, 1}, interfaces));
  EXPECT_TRUE(onConnectedSubnet({100, 64, 7, 255}, interfaces));
  EXPECT_FALSE(onConnectedSubnet({100, 64, 8, 0}, interfaces));
  EXPECT_FALSE(onConnectedSubnet({203, 0, 113, 9}, interfaces)) << "its interface is down";
  EXPECT_FALSE(onConnectedSubnet({8, 8, 8, 8}, interfaces)) << "a mask of no bits takes in nothing";
}

// Senders come many times a second: the interfaces are listed at start and again only once
// the refresh period has passed.
TEST(ConnectedSubnets, ListsAgainOnlyAfterTheRefreshPeriod) {
  std::atomic<int> listings{0};
  std::atomic<bool> moved{false};
  ConnectedSubnets subnets(
      [&]() -> Result<std::vector<NetInterface>> {
        ++listings;
        if (moved) return std::vector<NetInterface>{up({198, 51, 100, 7}, {255, 255, 255, 0})};
        return std::vector<NetInterface>{up({100, 64, 7, 20}, {255, 255, 255, 0})};
      },
      300ms);
  EXPECT_EQ(listings, 1);
  // These lookups must all finish within the 300 ms period, or a second listing would be counted.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(subnets.contains({100, 64, 7, 1}));
  EXPECT_EQ(listings, 1);
  moved = true;
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(subnets.contains({100, 64, 7, 1}));
  EXPECT_TRUE(subnets.contains({198, 51, 100, 1}));
  EXPECT_EQ(listings, 2);
}

// Construction still succeeds when the listing fails; lookups then answer false.
TEST(ConnectedSubnets, AFailedListingIsNoSubnet) {
  ConnectedSubnets subnets([]() -> Result<std::vector<NetInterface>> { return fail("no interfaces today"); });
  EXPECT_FALSE(subnets.contains({100, 64, 7, 1}));
}

}  // namespace
}  // namespace velon::platform
