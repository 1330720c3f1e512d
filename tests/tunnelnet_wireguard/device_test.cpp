/*
 * Drives WireGuard devices against each other by hand, checking handshakes, data transfer, timers,
 * cookies and drop counters. What the devices emit waits in inFlight until a test takes, alters,
 * discards or delivers it, so loss, replay and reordering need no real network. Protocol time is
 * the fixture's now, passed into the device calls; tests age sessions by moving it and then
 * sending, ticking or advancing. A session takes three steps: initiation, response, and a first
 * transport message from the initiator, before which the responder may not send data. Calling
 * rebuild gives a node a device with changed settings and no sessions.
 */
#include "tunnelnet/wireguard/device.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tunnelnet/wireguard/cookie.h"
#include "tunnelnet_wireguard/device_fixture.h"

namespace velon::tunnelnet::wireguard {
namespace {

using DeviceTest = DeviceFixture;

TEST_F(DeviceTest, HandshakeThenDataBothWays) {
  // 21 bytes of payload filled with 0x11 behind a 20-byte IPv4 header, so 41 bytes in the tunnel.
  auto first = packet(*alice, *bob, 21, 0x11);
  send(*alice, *bob, first);
  // No session yet: the packet waits and an initiation goes out.
  ASSERT_EQ(inFlight.size(), 1u);
  EXPECT_EQ(inFlight.front().bytes.size(), kInitiationSize);
  EXPECT_EQ(inFlight.front().to, bob->key);
  flush();

  // One flush runs the whole exchange: initiation to bob, response to alice, then the queued
  // packet on the new session.
  ASSERT_EQ(bob->received.size(), 1u);
  EXPECT_EQ(bob->received[0].bytes, first);
  EXPECT_EQ(bob->received[0].from, alice->key);
  // Admission is asked by the side that receives an initiation. Alice chose to contact bob, so her
  // own callback stays untouched.
  EXPECT_EQ(bob->admissions, 1);
  EXPECT_EQ(alice->admissions, 0);

  auto reply = packet(*bob, *alice, 1000, 0x22);
  send(*bob, *alice, reply);
  ASSERT_EQ(inFlight.size(), 1u);
  // 20 + 1000 bytes padded to 1024, plus header and tag.
  EXPECT_EQ(inFlight.front().bytes.size(), kTransportHeaderSize + 1024 + kTagSize);
  flush();
  ASSERT_EQ(alice->received.size(), 1u);
  EXPECT_EQ(alice->received[0].bytes, reply);

  EXPECT_EQ(alice->device->stats().sessionsEstablished, 1u);
  EXPECT_EQ(bob->device->stats().sessionsEstablished, 1u);
  EXPECT_EQ(bob->device->peerForAddress(alice->address), alice->key);
  EXPECT_EQ(alice->device->peerForAddress(bob->address), bob->key);
  // A node is not its own peer, so its own address resolves to nobody.
  EXPECT_EQ(alice->device->peerForAddress(alice->address), std::nullopt);
}

TEST_F(DeviceTest, TransportMessagesArePaddedToSixteenBytes) {
  establish();
  // With the 20-byte header the packets are 20, 21, 31, 32, 33 and 1280 bytes, padded to 32, 32,
  // 32, 32, 48 and 1280. The 32 and 1280 cases check that an exact multiple of 16 gains no extra
  // block.
  for (std::size_t payload : {0u, 1u, 11u, 12u, 13u, 1260u}) {
    auto p = packet(*alice, *bob, payload);
    send(*alice, *bob, p);
    Flight f = takeFlight();
    std::size_t padded = (p.size() + 15) / 16 * 16;
    EXPECT_EQ(f.bytes.size(), kTransportHeaderSize + padded + kTagSize) << p.size();
    deliver(f);
    ASSERT_FALSE(bob->received.empty());
    EXPECT_EQ(bob->received.back().bytes, p) << "padding must be removed again";
  }
}

// Stops the handshake halfway by delivering messages one at a time. Bob has derived keys once he
// responds, but he can't know that alice got the response until a transport message from her
// arrives, so his data has to stay queued.
TEST_F(DeviceTest, ResponderHoldsItsDataUntilTheInitiatorConfirms) {
  send(*alice, *bob, packet(*alice, *bob));
  deliver(takeFlight());  // the initiation; bob's response is now in flight
  ASSERT_EQ(countInFlight(MessageType::Response), 1u);

  auto early = packet(*bob, *alice, 50, 0x33);
  send(*bob, *alice, early);
  // The single message in flight is still the response. Bob's packet neither goes out nor makes
  // him start a competing handshake.
  EXPECT_EQ(inFlight.size(), 1u) << "no transport and no second handshake before confirmation";
  EXPECT_FALSE(bob->device->hasSession(alice->key, now));

  flush();  // response -> alice sends her queued packet -> bob confirms and sends his
  ASSERT_EQ(alice->received.size(), 1u);
  EXPECT_EQ(alice->received[0].bytes, early);
  EXPECT_TRUE(bob->device->hasSession(alice->key, now));
}

TEST_F(DeviceTest, InitiatorWithNothingQueuedConfirmsWithAKeepalive) {
  // Bob has a packet for alice, so bob initiates; alice has nothing to send back.
  send(*bob, *alice, packet(*bob, *alice));
  deliver(takeFlight());  // initiation to alice
  deliver(takeFlight());  // response to bob -> bob sends his queued packet
  // This is bob's queued data packet, which also serves as the confirmation alice needs as
  // responder.
  ASSERT_EQ(inFlight.size(), 1u);
  flush();
  EXPECT_EQ(alice->received.size(), 1u);

  // Now alice initiates to carol with nothing queued after the response: a keepalive follows.
  TestNode* carol = addNode("carol");
  send(*alice, *carol, packet(*alice, *carol));
  deliver(takeFlight());
  deliver(takeFlight());  // response to alice; her queued packet goes instead of a keepalive
  ASSERT_EQ(inFlight.size(), 1u);
  // kTransportMinSize is the size of an empty transport message, so anything larger shows that
  // real data did the confirming.
  EXPECT_GT(inFlight.front().bytes.size(), kTransportMinSize);
  flush();
  EXPECT_TRUE(carol->device->hasSession(alice->key, now));
}

TEST_F(DeviceTest, SendPacketRefusesWhatCannotGoThroughTheTunnel) {
  // The limit applies to the whole IP packet: the 20-byte header plus this payload is one byte
  // over kTunnelMtu, while the next call lands exactly on it and is accepted.
  EXPECT_FALSE(alice->device->sendPacket(bob->key, packet(*alice, *bob, kTunnelMtu - 20 + 1), now));
  EXPECT_TRUE(alice->device->sendPacket(bob->key, packet(*alice, *bob, kTunnelMtu - 20), now));
  std::vector<std::uint8_t> ipv6(60, 0);
  // The high four bits of the first byte hold the IP version, here 6. The length is fine, so the
  // version is the reason for refusal.
  ipv6[0] = 0x60;
  EXPECT_FALSE(alice->device->sendPacket(bob->key, ipv6, now));
  // An empty packet has no version byte to look at and must be refused before anything reads it.
  EXPECT_FALSE(alice->device->sendPacket(bob->key, {}, now));
  // A device refuses its own key as destination.
  EXPECT_FALSE(alice->device->sendPacket(alice->key, packet(*alice, *bob), now));
}

TEST_F(DeviceTest, InitiatorRekeysAfterRekeyAfterTimeAndOldSessionStillDecrypts) {
  establish();
  // A packet bob sent on the old session, still on its way.
  send(*bob, *alice, packet(*bob, *alice, 10, 0x44));
  // Taken out of inFlight so that the flushes below can't deliver it early. It has to arrive after
  // the rekey to reach a session that is no longer the current one.
  Flight late = takeFlight();

  now += 119s;
  send(*alice, *bob, packet(*alice, *bob));
  EXPECT_EQ(countInFlight(MessageType::Initiation), 0u);
  flush();

  // The session is now 119 + 2 = 121 s old: over the 120 s at which the initiator renews it, but
  // under the 180 s at which it dies. That is why the packet can still use it while the new
  // handshake runs.
  now += 2s;  // past 120 s
  send(*alice, *bob, packet(*alice, *bob));
  EXPECT_EQ(countInFlight(MessageType::Transport), 1u) << "the packet still goes on the old session";
  EXPECT_EQ(countInFlight(MessageType::Initiation), 1u);
  flush();
  // One from establish() and one from the rekey; the count is cumulative.
  EXPECT_EQ(alice->device->stats().sessionsEstablished, 2u);

  alice->received.clear();
  deliver(late);
  ASSERT_EQ(alice->received.size(), 1u) << "the previous session still receives";

  // The new session carries data both ways.
  bob->received.clear();
  send(*alice, *bob, packet(*alice, *bob));
  send(*bob, *alice, packet(*bob, *alice));
  flush();
  EXPECT_EQ(bob->received.size(), 1u);
  // The late packet from the old session plus the one bob just sent.
  EXPECT_EQ(alice->received.size(), 2u);
}

TEST_F(DeviceTest, ResponderDoesNotRekeyOnTimeAlone) {
  establish();
  // 150 s lies past the 120 s rekey age and short of the 180 s limit. Only the initiator renews on
  // sending, which keeps both ends from starting a handshake at the same moment.
  now += 150s;
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_EQ(countInFlight(MessageType::Initiation), 0u);
  EXPECT_EQ(countInFlight(MessageType::Transport), 1u);
}

TEST_F(DeviceTest, InitiatorRekeysWhenReceivingOnAnAgeingSession) {
  establish();
  // 165 s: the session lifetime less the keepalive timeout and the rekey timeout. Reaching exactly
  // this age is enough, and it leaves time to finish a new handshake before the old session
  // expires.
  now += 180s - 10s - 5s;
  send(*bob, *alice, packet(*bob, *alice));
  deliver(takeFlight());
  EXPECT_EQ(alice->received.size(), 1u);
  // Alice sent nothing herself. Receiving bob's packet is what makes her, as initiator of the
  // session, renew it.
  EXPECT_EQ(countInFlight(MessageType::Initiation), 1u);
}

TEST_F(DeviceTest, SessionsExpireAfterRejectAfterTime) {
  establish();
  // Exactly 180 s already counts as expired. No tick is needed, because the age is judged from the
  // time passed to each call.
  now += 180s;
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));
  // Bob's old session can no longer be used either: his packet waits for a new handshake.
  send(*bob, *alice, packet(*bob, *alice));
  EXPECT_EQ(countInFlight(MessageType::Transport), 0u);
  // Bob was the responder before, but with no usable session left either side may initiate.
  EXPECT_EQ(countInFlight(MessageType::Initiation), 1u);
  flush();
  EXPECT_EQ(alice->received.size(), 1u);
}

TEST_F(DeviceTest, CountersRekeyAndThenStopAtTheirLimits) {
  rebuild(*alice, [](DeviceConfig& c) {
    c.timers.rekeyAfterMessages = 3;
    c.timers.rejectAfterMessages = 5;
  });
  // The messages on this session use counters 0 to 4. Having sent three asks for a rekey, and
  // having sent five ends the session for sending.
  establish();  // counter 0 used by the first packet
  now += 5s;    // at most one handshake per rekey timeout
  send(*alice, *bob, packet(*alice, *bob));
  EXPECT_EQ(countInFlight(MessageType::Initiation), 0u);
  send(*alice, *bob, packet(*alice, *bob));  // counter 2 -> 3 reached
  EXPECT_EQ(countInFlight(MessageType::Initiation), 1u);
  // This drops the data messages too, so the count of 2 below covers only counters 3 and 4.
  inFlight.clear();  // the handshake is lost
  send(*alice, *bob, packet(*alice, *bob));
  send(*alice, *bob, packet(*alice, *bob));  // counter 4, the last one
  EXPECT_EQ(countInFlight(MessageType::Transport), 2u);
  // The next counter would be 5, the reject limit, so the session is unusable although no time
  // limit has been reached.
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));
  inFlight.clear();
  send(*alice, *bob, packet(*alice, *bob));
  EXPECT_EQ(inFlight.size(), 0u) << "queued behind the running handshake";
}

TEST_F(DeviceTest, DuplicateAndReorderedTransportMessages) {
  establish();
  std::vector<Flight> flights;
  for (int i = 0; i < 5; ++i) {
    send(*alice, *bob, packet(*alice, *bob, 10, static_cast<std::uint8_t>(i)));
    flights.push_back(takeFlight());
  }
  // Arrival order is 3, 0, 4, 1, 3, 2, 0. The second 3 and the second 0 are refused, which leaves
  // 3, 0, 4, 1, 2: late messages are accepted once each, in the order they arrive.
  deliver(flights[3]);
  deliver(flights[0]);
  deliver(flights[4]);
  deliver(flights[1]);
  deliver(flights[3]);  // duplicate
  deliver(flights[2]);
  deliver(flights[0]);  // duplicate
  ASSERT_EQ(bob->received.size(), 5u);
  // Byte 20 is the first payload byte after the IPv4 header, which holds the fill value and so
  // identifies the packet.
  EXPECT_EQ(bob->received[0].bytes[20], 3);
  EXPECT_EQ(bob->received[4].bytes[20], 2);
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::Replayed), 2u);
}

TEST_F(DeviceTest, TransportBelowTheWindowIsRefused) {
  establish();
  send(*alice, *bob, packet(*alice, *bob));
  Flight old = takeFlight();
  // Pushes bob's highest seen counter 5000 past the held message, further back than his replay
  // window remembers.
  for (int i = 0; i < 5000; ++i) {
    send(*alice, *bob, packet(*alice, *bob, 1));
    deliver(takeFlight());
  }
  bob->received.clear();
  deliver(old);
  EXPECT_TRUE(bob->received.empty());
  // The old message was never delivered before, but below the window bob can't tell a late one
  // from a repeat, so it is refused and counted as a replay.
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::Replayed), 1u);
}

TEST_F(DeviceTest, PassiveKeepaliveAfterKeepaliveTimeout) {
  establish();
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  now += 9s;
  // Bob has received data and sent nothing back. At 9 s he stays silent; at 10 s he owes alice a
  // sign that he is alive.
  tick(*bob);
  EXPECT_TRUE(inFlight.empty());
  now += 1s;
  tick(*bob);
  ASSERT_EQ(inFlight.size(), 1u);
  EXPECT_EQ(inFlight.front().bytes.size(), kTransportMinSize) << "a keepalive carries nothing";
  flush();
  // The keepalive is consumed by alice's device and not handed on as a packet.
  EXPECT_TRUE(alice->received.empty());
  // Sending something ourselves makes the keepalive unnecessary.
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  send(*bob, *alice, packet(*bob, *alice));
  flush();
  now += 10s;
  // Bob's reply cleared the keepalive he owed. His own unanswered data does not trigger anything
  // yet either, since that takes 15 s.
  tick(*bob);
  EXPECT_TRUE(inFlight.empty());
}

TEST_F(DeviceTest, NewHandshakeWhenSentDataIsNotAnswered) {
  establish();
  send(*alice, *bob, packet(*alice, *bob));
  inFlight.clear();  // bob never hears it
  // The wait is the keepalive timeout plus the rekey timeout, 10 + 5 = 15 s: a living peer would
  // have answered with at least a keepalive by then. So 14 s gives nothing and 15 s gives an
  // initiation.
  now += 14s;
  tick(*alice);
  EXPECT_TRUE(inFlight.empty());
  now += 1s;
  tick(*alice);
  EXPECT_EQ(countInFlight(MessageType::Initiation), 1u);
}

TEST_F(DeviceTest, HandshakeIsRetriedThenGivenUp) {
  send(*alice, *bob, packet(*alice, *bob));
  inFlight.clear();
  // Counts the initiation sent by the first send, which was cleared before the loop could see it.
  int initiations = 1;
  TimePoint first = now;
  // Jumps the clock straight to each deadline the device asks for, so the retries happen at their
  // exact times.
  while (auto next = alice->device->nextTick()) {
    now = *next;
    tick(*alice);
    initiations += static_cast<int>(countInFlight(MessageType::Initiation));
    inFlight.clear();
    if (!alice->unreachable.empty()) break;
  }
  ASSERT_EQ(alice->unreachable.size(), 1u);
  EXPECT_EQ(alice->unreachable[0], bob->key);
  EXPECT_GE(now - first, 90s);
  // The device gives up at the first retry due after 90 s, and that is at most one retry interval
  // late.
  EXPECT_LT(now - first, 90s + 6s);
  // One every 5 to 5.333 seconds for 90 seconds.
  EXPECT_GE(initiations, 17);
  EXPECT_LE(initiations, 19);
  // Giving up leaves no timer behind and forgets the peer, so an idle device doesn't keep waking
  // its owner.
  EXPECT_EQ(alice->device->nextTick(), std::nullopt);
  EXPECT_EQ(alice->device->peerForAddress(bob->address), std::nullopt);
}

TEST_F(DeviceTest, APeerTheRelayCallsAbsentIsTriedAgainSoon) {
  send(*alice, *bob, packet(*alice, *bob));
  inFlight.clear();
  TimePoint sent = now;
  ASSERT_TRUE(alice->device->nextTick());
  EXPECT_GE(*alice->device->nextTick() - sent, 5s) << "the protocol's own retry";
  // The relay's report replaces the deadline of 5 s or more with one 250 ms after now.
  alice->device->peerAbsent(bob->key, now, 250ms);
  ASSERT_TRUE(alice->device->nextTick());
  EXPECT_EQ(*alice->device->nextTick(), sent + 250ms);
  now = sent + 250ms;
  tick(*alice);
  EXPECT_EQ(countInFlight(MessageType::Initiation), 1u);
  // Nothing waiting for an answer: nothing to bring forward.
  alice->device->peerAbsent(alice->key, now, 1ms);
  bob->device->peerAbsent(alice->key, now, 1ms);
  // Bob has no handshake with alice under way, so the report must not create a timer.
  EXPECT_EQ(bob->device->nextTick(), std::nullopt);
}

TEST_F(DeviceTest, KeysAreForgottenAfterThreeRejectAfterTimes) {
  establish();
  EXPECT_EQ(bob->device->peerForAddress(alice->address), alice->key);
  // 540 s after the last handshake both ends drop the peer entirely, including the address mapping
  // and timers, not just the expired session.
  advance(3 * 180s);
  EXPECT_EQ(bob->device->peerForAddress(alice->address), std::nullopt);
  EXPECT_EQ(alice->device->peerForAddress(bob->address), std::nullopt);
  EXPECT_EQ(bob->device->nextTick(), std::nullopt);
  // A new handshake works afterwards.
  establish();
}

TEST_F(DeviceTest, CookieReplyWhenUnderLoadThenRetryWithMac2) {
  // A threshold of 0 makes the very first handshake message count as load.
  rebuild(*bob, [](DeviceConfig& c) { c.cookieThreshold = 0; });
  send(*alice, *bob, packet(*alice, *bob));
  deliver(takeFlight());
  ASSERT_EQ(inFlight.size(), 1u);
  EXPECT_EQ(inFlight.front().bytes.size(), kCookieReplySize);
  EXPECT_EQ(messageType(inFlight.front().bytes), MessageType::CookieReply);
  EXPECT_EQ(bob->device->stats().cookieRepliesSent, 1u);
  flush();
  EXPECT_EQ(alice->device->stats().cookiesReceived, 1u);
  // The cookie is only stored. Alice doesn't resend at once but waits for her normal retry.
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));

  // The retransmission carries mac2 and gets through.
  advance(6s);
  EXPECT_TRUE(alice->device->hasSession(bob->key, now));
  EXPECT_EQ(bob->received.size(), 1u);
  // Still one: the valid mac2 got the retry handled despite the load.
  EXPECT_EQ(bob->device->stats().cookieRepliesSent, 1u);
}

TEST_F(DeviceTest, InitiatorUnderLoadAsksTheResponderForACookieToo) {
  rebuild(*alice, [](DeviceConfig& c) { c.cookieThreshold = 0; });
  send(*alice, *bob, packet(*alice, *bob));
  flush();  // initiation, response answered by a cookie reply
  EXPECT_EQ(alice->device->stats().cookieRepliesSent, 1u);
  EXPECT_EQ(bob->device->stats().cookiesReceived, 1u);
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));
  // Bob stored the cookie from alice, so when her retry makes him respond again, the new response
  // passes her load check.
  advance(6s);  // alice retries; bob's response now carries mac2
  EXPECT_TRUE(alice->device->hasSession(bob->key, now));
}

TEST_F(DeviceTest, LoadThresholdCountsHandshakesPerSecond) {
  rebuild(*bob, [](DeviceConfig& c) { c.cookieThreshold = 2; });
  std::vector<TestNode*> phones;
  for (int i = 0; i < 4; ++i) phones.push_back(addNode("phone" + std::to_string(i)));
  for (auto* phone : phones) send(*phone, *bob, packet(*phone, *bob));
  // The clock stands still during the flush, so all four initiations fall into the same second and
  // are handled in sending order. The first two are within the threshold of 2.
  flush();
  EXPECT_EQ(bob->device->stats().cookieRepliesSent, 2u) << "the third and fourth initiation in one second";
  EXPECT_TRUE(phones[0]->device->hasSession(bob->key, now));
  EXPECT_FALSE(phones[3]->device->hasSession(bob->key, now));
  advance(7s);  // quiet again: the retries (with mac2) get through
  EXPECT_TRUE(phones[3]->device->hasSession(bob->key, now));
}

TEST_F(DeviceTest, CookieReplyFromAnotherNodeOrForAnotherMessageIsIgnored) {
  rebuild(*bob, [](DeviceConfig& c) { c.cookieThreshold = 0; });
  TestNode* carol = addNode("carol");
  send(*alice, *bob, packet(*alice, *bob));
  deliver(takeFlight());
  Flight reply = takeFlight();
  Flight forged = reply;
  // The cookie reply's bytes are untouched; only the sender named by the relay differs.
  forged.from = carol->key;
  deliver(forged);
  EXPECT_EQ(alice->device->stats().droppedFor(Drop::WrongSender), 1u);
  // Dropping the forged copy must not use up the state alice keeps for checking a reply, or the
  // genuine one would fail here.
  deliver(reply);
  EXPECT_EQ(alice->device->stats().cookiesReceived, 1u);
  deliver(reply);  // one cookie per message sent
  EXPECT_EQ(alice->device->stats().cookiesReceived, 1u);
  EXPECT_EQ(alice->device->stats().droppedFor(Drop::Unauthentic), 1u);
}

TEST_F(DeviceTest, RefusedInitiatorGetsNoResponseAtAll) {
  bob->admitting = false;
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  EXPECT_EQ(bob->admissions, 1);
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::NotAdmitted), 1u);
  // Refusal is silent: alice can't tell it from a lost message and simply keeps retrying.
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(bob->device->peerForAddress(alice->address), std::nullopt);

  // Not even a cookie reply when bob is under load.
  rebuild(*bob, [](DeviceConfig& c) { c.cookieThreshold = 0; });
  advance(6s);
  EXPECT_EQ(bob->device->stats().cookieRepliesSent, 0u);
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));
}

TEST_F(DeviceTest, DisconnectForgetsThePeerAndTheNextHandshakeIsJudgedAgain) {
  establish();
  EXPECT_EQ(bob->admissions, 1);
  bob->device->disconnect(alice->key);
  EXPECT_FALSE(bob->device->hasSession(alice->key, now));
  EXPECT_EQ(bob->device->peerForAddress(alice->address), std::nullopt);

  // Alice's packets on the old session go nowhere.
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  EXPECT_TRUE(bob->received.empty());
  // Transport messages name their session by an index the receiver chose. Disconnecting removed
  // that index, so the message can't be matched to a peer.
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::UnknownIndex), 1u);

  // Unanswered, alice starts a new handshake, which bob's admission now refuses.
  bob->admitting = false;
  // Alice's packet went unanswered, so she initiates after 15 s. 16 s includes that attempt but
  // not its retry at 20 s or later, hence exactly one more admission.
  advance(16s);
  EXPECT_EQ(bob->admissions, 2);
  EXPECT_TRUE(bob->received.empty());

  bob->admitting = true;
  advance(6s);
  EXPECT_EQ(bob->admissions, 3);
  EXPECT_TRUE(bob->device->hasSession(alice->key, now));
}

TEST_F(DeviceTest, InitiationNotNewerThanTheLastIsRefused) {
  send(*alice, *bob, packet(*alice, *bob));
  Flight initiation = takeFlight();
  deliver(initiation);
  // Discards bob's response, so anything in flight after the playback could only be an answer to
  // the repeat.
  inFlight.clear();
  deliver(initiation);  // played back
  EXPECT_TRUE(inFlight.empty());
  // The repeat carries the same timestamp as the first. Bob requires a strictly newer one, so
  // equal is refused.
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::StaleTimestamp), 1u);

  // After a restart with a clock behind, alice's initiations are refused until it catches up.
  alice->wallOffset = -1h;
  // The restarted device no longer knows the last timestamp it sent and takes one from a clock an
  // hour behind, older than what bob remembers for her key.
  rebuild(*alice);
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::StaleTimestamp), 2u);
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));
  alice->wallOffset = 0s;
  // With the offset gone, the retry's timestamp is some 5 s newer than the first initiation and is
  // accepted.
  advance(6s);
  EXPECT_TRUE(alice->device->hasSession(bob->key, now));
}

TEST_F(DeviceTest, TimestampsStayIncreasingWhenTheWallClockStandsStill) {
  // The clock returns the same instant on each call, so the device itself has to raise the
  // timestamp between initiations.
  rebuild(*alice, [this](DeviceConfig& c) { c.wallClock = [this] { return wallBase; }; });
  send(*alice, *bob, packet(*alice, *bob));
  // Bob has to see the first initiation, otherwise he would have no timestamp to compare the retry
  // with.
  deliver(takeFlight());
  inFlight.clear();  // the response is lost
  advance(6s);       // the retransmission must not look like a replay
  EXPECT_TRUE(alice->device->hasSession(bob->key, now));
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::StaleTimestamp), 0u);
}

TEST_F(DeviceTest, DecryptedPacketMustComeFromThePeersTunnelAddress) {
  establish();
  TestNode* carol = addNode("carol");
  // Alice claims carol's address, then sends something that is not IPv4 at all.
  send(*alice, *bob, testing::testPacket(carol->address, bob->address, 10));
  flush();
  EXPECT_TRUE(bob->received.empty());
  // The packet decrypts properly on alice's session, but its source is carol's address. Without
  // this check a peer could send under another peer's address.
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::WrongSource), 1u);
}

TEST_F(DeviceTest, MessagesFromTheWrongRelaySenderAreDropped) {
  TestNode* carol = addNode("carol");
  send(*alice, *bob, packet(*alice, *bob));
  Flight initiation = takeFlight();
  initiation.from = carol->key;  // the relay says carol, the static key says alice
  deliver(initiation);
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::WrongSender), 1u);

  // Drops alice's pending handshake. Otherwise establish() would only queue its packet behind it
  // instead of sending a new initiation.
  alice->device->disconnect(bob->key);
  establish();
  send(*alice, *bob, packet(*alice, *bob));
  Flight data = takeFlight();
  data.from = carol->key;
  deliver(data);
  EXPECT_TRUE(bob->received.empty());
  // The index in the message leads to alice's session, yet the relay names carol. The count of 2
  // includes the refused initiation above.
  EXPECT_EQ(bob->device->stats().droppedFor(Drop::WrongSender), 2u);
}

TEST_F(DeviceTest, WrongPresharedKeyNeverYieldsASession) {
  rebuild(*bob, [](DeviceConfig& c) { c.presharedKey = generatePresharedKey().value(); });
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  EXPECT_FALSE(alice->device->hasSession(bob->key, now));
  // The preshared key enters the handshake only with the response. Bob therefore accepts the
  // initiation and answers, and it is alice who finds that the response doesn't authenticate.
  EXPECT_EQ(alice->device->stats().droppedFor(Drop::Unauthentic), 1u);
  EXPECT_TRUE(bob->received.empty());
}

TEST_F(DeviceTest, QueueKeepsTheNewestPackets) {
  // All of these wait for one handshake. The two beyond the limit push out the oldest, fills 0 and
  // 1, so the first to arrive carries 2.
  for (std::size_t i = 0; i < kMaxQueuedPackets + 2; ++i) {
    send(*alice, *bob, packet(*alice, *bob, 4, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(alice->device->stats().droppedFor(Drop::QueueOverflow), 2u);
  flush();
  ASSERT_EQ(bob->received.size(), kMaxQueuedPackets);
  EXPECT_EQ(bob->received.front().bytes[20], 2);
}

TEST_F(DeviceTest, AdmissionIsAskedWithoutTheDevicesLock) {
  // The owner's callback takes its own lock, which another thread of the owner holds while it
  // calls into the device: that call must not wait for the callback.
  std::thread other;
  rebuild(*bob, [&](DeviceConfig& c) {
    c.admit = [&](const NodePublicKey&) {
      // This callback replaces the fixture's, so it has to keep the admission count itself.
      ++bob->admissions;
      std::promise<void> answered;
      auto done = answered.get_future();
      // The promise moves into the thread because the callback may return after its 5 s wait while
      // the thread is still blocked. A promise left on the callback's stack would be gone by then.
      other = std::thread([&, answered = std::move(answered)]() mutable {
        (void)bob->device->stats();
        answered.set_value();
      });
      // If the device held its lock here, stats() would block, the wait would time out and the
      // false result would refuse alice. The hasSession check below then fails, instead of the
      // test hanging.
      return done.wait_for(5s) == std::future_status::ready;
    };
  });
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  // The join is also required because destroying a joinable std::thread ends the program.
  other.join();  // a call that had to wait for the callback is over once the device is free
  EXPECT_EQ(bob->admissions, 1);
  EXPECT_TRUE(bob->device->hasSession(alice->key, now));
}

TEST_F(DeviceTest, OnlyMessagesThatProveTheirSenderCountAsAuthenticated) {
  // Where a peer's replies go may follow only messages it really sent.
  auto handled = [&](TestNode& to, const Flight& f) {
    auto out = to.device->handleMessage(f.from, f.bytes, now);
    absorb(to, out);
    return out.authenticated;
  };
  send(*alice, *bob, packet(*alice, *bob));
  Flight initiation = takeFlight();
  Flight forged = initiation;
  forged.bytes[60] ^= 1;  // inside the encrypted static key, with mac1 made right again
  // The mac1 key is derived from bob's public key alone, so a correct mac1 says nothing about who
  // sent the message. Restamping gets the altered bytes past that check and on to the decryption.
  ASSERT_TRUE(stampMacs(forged.bytes, mac1KeyFor(bob->key).value(), std::nullopt));
  EXPECT_FALSE(handled(*bob, forged));
  // The altered copy must leave no trace: had bob recorded anything from it, the genuine
  // initiation could be refused.
  EXPECT_TRUE(handled(*bob, initiation));
  EXPECT_FALSE(handled(*bob, initiation)) << "a replay";
  Flight response = takeFlight();
  EXPECT_TRUE(handled(*alice, response));
  Flight transport = takeFlight();
  Flight junk = transport;
  junk.bytes.back() ^= 1;
  EXPECT_FALSE(handled(*bob, junk));
  // The counter may be marked as seen only after the tag has been verified. Otherwise the junk
  // with the same counter would have made this genuine message look like a replay.
  EXPECT_TRUE(handled(*bob, transport));
  EXPECT_FALSE(handled(*bob, transport)) << "a replay";
  junk = transport;
  junk.from = generateNodePrivateKey().value().publicKey();
  EXPECT_FALSE(handled(*bob, junk)) << "another sender named by the relay";

  rebuild(*bob, [](DeviceConfig& c) { c.cookieThreshold = 0; });
  // Clears alice's session so that her next packet starts a handshake, which bob, now under load,
  // answers with a cookie.
  alice->device->disconnect(bob->key);
  send(*alice, *bob, packet(*alice, *bob));
  deliver(takeFlight());
  ASSERT_EQ(countInFlight(MessageType::CookieReply), 1u);
  EXPECT_FALSE(handled(*alice, takeFlight())) << "anyone who saw the initiation can make a cookie reply";
}

}  // namespace
}  // namespace velon::tunnelnet::wireguard

namespace velon::tunnelnet::wireguard {
namespace {

TEST_F(DeviceTest, AddressSharedByTwoKnownPeersNamesNeither) {
  // Tunnel addresses have 22 bits, so two keys can share one; search deterministically.
  std::map<std::uint32_t, NodePublicKey> seen;
  std::optional<std::pair<NodePublicKey, NodePublicKey>> pair;
  // With about 4.2 million addresses a first collision is expected after a few thousand keys, so
  // the bound of 100,000 only keeps a failed search from running forever.
  for (std::uint32_t i = 1; !pair && i < 100'000; ++i) {
    NodePrivateKey k;
    // Spreads the counter over bytes 1 to 4, lowest first: i = 258 gives byte 1 = 2 and byte 2 =
    // 1.
    for (int b = 0; b < 4; ++b) k.bytes[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));  // clamping clears byte 0's low bits
    // Sets the one bit that Curve25519 clamping forces on in the last byte, with the top bit
    // clear, so clamping leaves this byte as it is.
    k.bytes[31] = 64;
    NodePublicKey pub = k.publicKey();
    auto [it, inserted] = seen.emplace(tunnelAddressFor(pub), pub);
    // A failed emplace leaves the map unchanged and points at the earlier key with this address,
    // giving two different keys for one address.
    if (!inserted) pair.emplace(it->second, pub);
  }
  ASSERT_TRUE(pair);
  std::uint32_t shared = tunnelAddressFor(pair->first);
  // Sending is enough to make a peer known, with no answer needed. The output is ignored, so these
  // initiations reach nobody.
  ASSERT_TRUE(alice->device->sendPacket(pair->first, packet(*alice, *bob), now));
  EXPECT_EQ(alice->device->peerForAddress(shared), pair->first);
  ASSERT_TRUE(alice->device->sendPacket(pair->second, packet(*alice, *bob), now));
  // Picking either peer could hand traffic to the wrong one, so an ambiguous address resolves to
  // none.
  EXPECT_EQ(alice->device->peerForAddress(shared), std::nullopt);
  alice->device->disconnect(pair->first);
  // Once one of the two is forgotten the address is unique again, so the second peer must have
  // stayed findable throughout the clash.
  EXPECT_EQ(alice->device->peerForAddress(shared), pair->second);
}

}  // namespace
}  // namespace velon::tunnelnet::wireguard
