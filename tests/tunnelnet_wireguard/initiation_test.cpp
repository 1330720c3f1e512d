// A device that may not start handshakes with a peer only answers that peer's own.
#include <gtest/gtest.h>

#include "tunnelnet/wireguard/device.h"
#include "tunnelnet_wireguard/device_fixture.h"

namespace velon::tunnelnet::wireguard {
namespace {

// Each test works by hand: send() puts messages in inFlight, deliver() or flush() moves them on,
// and time passes only when a test adds to now. A check on inFlight therefore sees exactly what
// the device chose to send.
class InitiationTest : public DeviceFixture {
 protected:
  // Bob plays the bridge: alice must come to him.
  void SetUp() override { onlyAnswering(*bob); }

  // Builds the node anew with its right to initiate switched off. The adjustment runs last, so a
  // test can change further settings; the check before it matters because calling an empty
  // std::function throws.
  void onlyAnswering(TestNode& n, const std::function<void(DeviceConfig&)>& adjust = {}) {
    rebuild(n, [adjust](DeviceConfig& c) {
      c.initiatesToAnyPeer = false;
      if (adjust) adjust(c);
    });
  }

  // Sees only what is still in flight, so a test that clears inFlight first counts new initiations
  // alone.
  std::size_t initiationsFrom(const TestNode& n) const {
    std::size_t count = 0;
    for (const auto& f : inFlight) count += f.from == n.key && messageType(f.bytes) == MessageType::Initiation ? 1 : 0;
    return count;
  }

  std::uint64_t notInitiated() const { return bob->device->stats().droppedFor(Drop::NotInitiated); }
};

TEST_F(InitiationTest, PacketToAPeerWithoutASessionIsDroppedNotHandshaken) {
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(notInitiated(), 1u);
  EXPECT_EQ(bob->device->peerForAddress(alice->address), std::nullopt) << "no peer made for it";
  // No timer may stay behind for a packet that was refused.
  EXPECT_EQ(bob->device->nextTick(), std::nullopt);
}

TEST_F(InitiationTest, SessionThePeerStartedCarriesDataBothWays) {
  establish();
  send(*bob, *alice, packet(*bob, *alice, 60, 0x44));
  send(*alice, *bob, packet(*alice, *bob, 60, 0x55));
  flush();
  EXPECT_EQ(alice->received.size(), 1u);
  EXPECT_EQ(bob->received.size(), 1u);
  EXPECT_EQ(notInitiated(), 0u);
}

TEST_F(InitiationTest, DataWaitsForThePeersConfirmationOfItsHandshake) {
  send(*alice, *bob, packet(*alice, *bob));
  deliver(takeFlight());  // the initiation; bob's response is in flight
  auto early = packet(*bob, *alice, 50, 0x33);
  send(*bob, *alice, early);
  // Still only bob's response: the early packet is neither sent nor counted as a drop, because a
  // responder may not send until the initiator's first data message proves the session.
  EXPECT_EQ(inFlight.size(), 1u);
  flush();
  ASSERT_EQ(alice->received.size(), 1u);
  EXPECT_EQ(alice->received[0].bytes, early);
  EXPECT_EQ(notInitiated(), 0u);
}

TEST_F(InitiationTest, UnansweredDataStartsNoHandshake) {
  establish();
  send(*bob, *alice, packet(*bob, *alice));
  inFlight.clear();  // alice goes quiet
  // Well past the 15 s of silence (10 s keepalive plus 5 s rekey timeout) after which WireGuard
  // would normally start a new handshake.
  now += 30s;
  tick(*bob);
  EXPECT_EQ(initiationsFrom(*bob), 0u);
}

TEST_F(InitiationTest, ExhaustedMessageCounterStartsNoHandshake) {
  onlyAnswering(*bob, [](DeviceConfig& c) { c.timers.rekeyAfterMessages = 2; });
  establish();
  now += 6s;
  // Three packets against a limit of 2, sent after the 5 s gap between initiations, so that gap
  // cannot explain the silence.
  for (int i = 0; i < 3; ++i) send(*bob, *alice, packet(*bob, *alice));
  EXPECT_EQ(initiationsFrom(*bob), 0u);
  // Alice renews the session herself, as initiators do.
  now += 120s;
  // The session is now 126 s old: past the 120 s at which its initiator renews it on sending, but
  // short of the 180 s at which it expires.
  send(*alice, *bob, packet(*alice, *bob));
  EXPECT_EQ(initiationsFrom(*alice), 1u);
  flush();
  EXPECT_EQ(bob->admissions, 2);
}

TEST_F(InitiationTest, AfterADisconnectOnlyThePeersNewHandshakeBringsASessionBack) {
  establish();
  bob->device->disconnect(alice->key);
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(notInitiated(), 1u);
  EXPECT_EQ(bob->device->peerForAddress(alice->address), std::nullopt);

  // Alice's next handshake is judged by admission again.
  bob->admitting = false;
  // Alice has to drop her side too, or she would send data on the old session instead of a
  // handshake.
  alice->device->disconnect(bob->key);
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  // One admission from establish() and one for the refused attempt.
  EXPECT_EQ(bob->admissions, 2);
  EXPECT_FALSE(bob->device->hasSession(alice->key, now));
}

TEST_F(InitiationTest, ExpiredSessionIsNotRenewedByUs) {
  establish();
  now += 180s;
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(notInitiated(), 1u);
}

TEST_F(InitiationTest, AllowedPeerIsSentHandshakesUntilADisconnect) {
  bob->device->allowInitiation(alice->key);
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_EQ(initiationsFrom(*bob), 1u);
  inFlight.clear();  // lost
  now += 6s;
  tick(*bob);
  EXPECT_EQ(initiationsFrom(*bob), 1u) << "retried";
  inFlight.clear();
  bob->device->disconnect(alice->key);
  // Without the disconnect, this tick would send another retry, as the one above did.
  now += 6s;
  tick(*bob);
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(bob->device->nextTick(), std::nullopt);
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_TRUE(inFlight.empty()) << "the permission went with the disconnect";
  // Just the last packet counts: the first was sent under the permission.
  EXPECT_EQ(notInitiated(), 1u);
}

}  // namespace
}  // namespace velon::tunnelnet::wireguard
