// Windows: relay clients over Schannel through the Linux test relay (self-signed certificate,
// InsecureForTests), started by the CTest fixture linux_relay.

#include <gtest/gtest.h>

#include "net/linux_relay_fixture.h"
#include "relay_harness.h"

namespace velon::tunnelnet::derp {
namespace {

using namespace testing;

TEST(LinuxRelay, ClientsExchangePacketsOverSchannel) {
  // Without the fixture there is no port, and the test is skipped instead of failing.
  auto port = net::testing::linuxRelayPort();
  if (!port) GTEST_SKIP() << net::testing::kNoLinuxRelay;
  Region region{.RegionID = 900, .RegionCode = "test", .RegionName = "Velon test relay"};
  region.Nodes.push_back(Node{.Name = "900a", .RegionID = 900, .HostName = "127.0.0.1", .IPv4 = "127.0.0.1",
                              .DERPPort = *port, .InsecureForTests = true});
  // The false selects the normal TLS dial instead of the plain test dialer; the certificate is
  // accepted because the node is marked InsecureForTests.
  auto a = startTestClient(region, false);
  auto b = startTestClient(region, false);
  ASSERT_TRUE(a && b);
  // Both must be logged in before anything is sent: a packet for a key the relay does not know is
  // answered with a peer-gone notice, as the end of this test shows.
  ASSERT_TRUE(a->client->waitConnected(within()));
  ASSERT_TRUE(b->client->waitConnected(within()));

  std::vector<std::uint8_t> big(kMaxPacketSize, 0x5a);
  ASSERT_TRUE(a->client->send(b->key.publicKey(), textBytes("over schannel")));
  ASSERT_TRUE(a->client->send(b->key.publicKey(), big));
  ASSERT_TRUE(b->client->send(a->key.publicKey(), textBytes("and back")));
  auto atB = b->inbox->packets(2);
  ASSERT_EQ(atB.size(), 2u);
  // Packets from one sender must arrive in the order they were sent, the small one before the
  // largest one allowed.
  EXPECT_EQ(atB[0].packet, textBytes("over schannel"));
  EXPECT_EQ(atB[1].packet, big);
  auto atA = a->inbox->packets(1);
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(atA[0].peer, b->key.publicKey());

  // This key never logs in, so the relay has to report it as NotHere.
  NodePublicKey nobody = generateNodePrivateKey().value().publicKey();
  ASSERT_TRUE(a->client->send(nobody, textBytes("anyone?")));
  auto gone = a->inbox->gone(1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].reason, PeerGoneReason::NotHere);
}

}  // namespace
}  // namespace velon::tunnelnet::derp
