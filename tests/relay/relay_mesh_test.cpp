// The relays of one region in memory: links that log in with the region's key and watch, packets
// carried one hop to the relay that holds their key, clients without the key kept out of the mesh,
// keys that move between relays, and links that are lost.

#include <gtest/gtest.h>

#include "relay/mesh_harness.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace derp = tunnelnet::derp;

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> list) { return list; }

// A frame as a client would send it.
void sendFrame(Peer& from, derp::FrameType type, std::span<const std::uint8_t> payload) {
  // The time is fixed at kStart, so frames sent this way never advance the relay's clock, whatever
  // a region's own now has reached.
  from.connection->receive(derp::encodeFrame(type, payload), kStart);
}

// Only the key of `to` is used, so the packet is addressed to a key and not to one connection.
// Where several peers share a key, naming any of them sends the same frame, and the relays decide
// who receives it. The peer's own connection may already be gone.
void sendPacket(Peer& from, const Peer& to, std::vector<std::uint8_t> packet, Clock::time_point now = kStart) {
  from.connection->receive(packetFrame(to.key.publicKey(), std::move(packet)), now);
}

// The result is everything the peer has received since it was made, not just what is new. Cases
// that send more than once therefore compare running totals, and a count that stays the same means
// that nothing further arrived.
std::vector<derp::PacketReceived> packetsOf(const Peer& peer) { return peer.eventsOf<derp::PacketReceived>(); }

// The frames a connection has queued, decoded.
std::vector<derp::Frame> framesOf(Connection& connection) {
  // Draining empties the connection's queue, so a second call returns only what was queued in
  // between.
  derp::FrameDecoder decoder;
  decoder.feed(drain(connection));
  std::vector<derp::Frame> out;
  // next() has two layers: the outer one is false when decoding fails, the inner one is empty when
  // no complete frame is left. Both end the loop, so a malformed stream shows up as a shorter list
  // and not as a failure here.
  while (auto frame = decoder.next()) {
    if (!*frame) break;
    out.push_back(std::move(**frame));
  }
  return out;
}

TEST(MeshKeyText, IsSixtyFourHexDigitsAndComparesInFull) {
  // Sixty-two letters and two digits make the 64; the space and the newline around them are
  // dropped, and hex() gives the digits back in lower case.
  auto key = MeshKey::parse(" " + std::string(62, 'a') + "0F\n");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->hex(), std::string(62, 'a') + "0f");
  EXPECT_TRUE(key->matches(std::string(62, 'a') + "0F"));
  // The wrong texts are, in order: last digit changed, one digit missing, one digit added after
  // the right 64, a character that is no hex digit, and nothing. The third shows that a correct
  // beginning is not enough.
  for (std::string bad : {std::string(62, 'a') + "0e", std::string(63, 'a'), std::string(62, 'a') + "0fa",
                          std::string(62, 'a') + "0g", std::string()}) {
    EXPECT_FALSE(key->matches(bad)) << bad;
  }
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'x'), std::string(65, 'a'), std::string()}) {
    EXPECT_FALSE(MeshKey::parse(bad)) << bad;
  }
}

// A claim has three outcomes. Client info that names no mesh key, or cannot be read as JSON, is an
// ordinary client (None). Naming a key that does not match is Wrong, which must stay distinct from
// None because a wrong key gets the connection refused while an ordinary client is let in.
TEST(MeshClaim, TellsOrdinaryClientsFromTheRegionsRelaysAndImpostors) {
  MeshKey key = testMeshKey();
  std::string proven = meshClientInfoJson(key);
  EXPECT_EQ(meshClaimOf(proven, key), MeshClaim::Proven);
  EXPECT_EQ(meshClaimOf(derp::kClientInfoJson, key), MeshClaim::None);
  EXPECT_EQ(meshClaimOf("not json", key), MeshClaim::None);
  EXPECT_EQ(meshClaimOf(meshClientInfoJson(testMeshKey(0x11)), key), MeshClaim::Wrong);
  EXPECT_EQ(meshClaimOf(R"({"MESHKEY":")" + key.hex() + R"("})", key), MeshClaim::Proven) << "names match without case";
  // A key field that is not a string still counts as a claim, so it is Wrong and does not pass for
  // an ordinary client.
  EXPECT_EQ(meshClaimOf(R"({"meshKey":12})", key), MeshClaim::Wrong);
  EXPECT_EQ(meshClaimOf(proven, std::nullopt), MeshClaim::Wrong) << "a relay without a region proves nobody";
}

TEST(MeshNodes, ParseInOrderAndFindThisRelay) {
  struct Case {
    std::string text;
    std::vector<MeshNode> nodes;
  };
  // A node without a port gets 443, spaces around entries are ignored, and one trailing comma is
  // allowed. An IPv6 address stands in brackets, which are stripped from the stored host.
  for (const Case& c : std::vector<Case>{
           {"a.example.com,b.example.com:8443", {{"a.example.com", 443}, {"b.example.com", 8443}}},
           {" 127.0.0.1:9001 , 127.0.0.1:9002,", {{"127.0.0.1", 9001}, {"127.0.0.1", 9002}}},
           {"[::1]:9001,[2001:db8::1]", {{"::1", 9001}, {"2001:db8::1", 443}}},
       }) {
    auto nodes = parseMeshNodes(c.text);
    ASSERT_TRUE(nodes) << c.text << ": " << nodes.error().text();
    EXPECT_EQ(*nodes, c.nodes) << c.text;
  }
  // Refused are empty lists and empty entries in the middle, ports outside 1 to 65535, an IPv6
  // address without brackets or with an open one, a space inside a host, and the same host and
  // port twice, where a and A are the same host.
  for (std::string bad : {"", ",", "a,,b", "a:0", "a:65536", "a:x", "::1:9001", "[::1", "a b", "a:1,A:1", "a:"}) {
    EXPECT_FALSE(parseMeshNodes(bad)) << bad;
  }
  // The host is found without regard to case, and the port must match too: the same host with 443
  // is entry 1 and with 8443 is entry 2.
  auto nodes = *parseMeshNodes("a.example.com,B.example.com,b.example.com:8443");
  EXPECT_EQ(*findSelf(nodes, "b.example.com", 443), 1u);
  EXPECT_EQ(*findSelf(nodes, "b.example.com", 8443), 2u);
  auto missing = findSelf(nodes, "c.example.com", 443);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("not in the list"), std::string::npos);
}

// Node names join the region's number to a letter for the place in the list, so with 901 the first
// is 901a and the third 901c. A host that is itself an IPv4 address also fills the IPv4 field;
// another relay's DNS name leaves it empty, and only the entry at `self` takes the address from
// the options.
TEST(MeshRegion, TheRelayListNamesEveryRelayInTheRegionsOrder) {
  RegionOptions options;
  options.hostName = "b.example.com";
  options.ipv4 = "192.0.2.2";
  options.regionID = 901;
  options.port = 443;
  options.mesh = *parseMeshNodes("a.example.com,b.example.com,198.51.100.3:8443");
  options.self = 1;
  auto region = regionFor(options);
  ASSERT_EQ(region.Nodes.size(), 3u);
  EXPECT_EQ(region.Nodes[0].Name, "901a");
  EXPECT_EQ(region.Nodes[0].HostName, "a.example.com");
  EXPECT_EQ(region.Nodes[0].IPv4, "");
  EXPECT_EQ(region.Nodes[1].HostName, "b.example.com");
  EXPECT_EQ(region.Nodes[1].IPv4, "192.0.2.2") << "this relay's own --ipv4";
  EXPECT_EQ(region.Nodes[2].Name, "901c");
  EXPECT_EQ(region.Nodes[2].IPv4, "198.51.100.3");
  EXPECT_EQ(region.Nodes[2].DERPPort, 8443);
}

TEST(MeshBackoff, DoublesFromTheMinimumToTheMaximumAndStartsOverAfterALogin) {
  MeshTiming timing;
  timing.reconnectMin = 250ms;
  timing.reconnectMax = 2000ms;
  MeshBackoff backoff;
  std::vector<std::chrono::milliseconds> waits;
  // 0x7fffffff is the middle of the 32-bit range from which the jitter is taken.
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.next(timing, 0x7fffffff));
  // Without jitter (the middle of its range) the waits are the back-off itself.
  std::vector<std::chrono::milliseconds> base;
  // A second back-off takes the same steps, and current() is read after each one: it holds the
  // wait before jitter, so the random value passed to next() does not matter here.
  MeshBackoff plain;
  for (int i = 0; i < 6; ++i) {
    plain.next(timing, 0);
    base.push_back(plain.current());
  }
  EXPECT_EQ(base, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms}));
  // Jitter may move a wait by up to a quarter either way: a base of 1000 ms allows 750 to 1250 ms.
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], base[i] - base[i] / 4) << i;
    EXPECT_LE(waits[i], base[i] + base[i] / 4) << i;
  }
  backoff.reset();
  backoff.next(timing, 0);
  EXPECT_EQ(backoff.current(), 250ms) << "a link that logged in and was lost is dialled again soon";
  // The longest wait is what bounds the healing of a region after a relay comes back.
  MeshBackoff longest;
  // The bound is the maximum plus its quarter: 2000 + 500 = 2500 ms. Ten steps are more than the
  // four needed to reach the maximum from 250 ms.
  for (std::uint32_t r = 0; r < 2000; r += 7) {
    for (int i = 0; i < 10; ++i) EXPECT_LE(longest.next(timing, r), 2500ms);
    longest.reset();
  }
}

// Seen from relay 0, a's packets to b and c are two sent and b's answer is one received. Only what
// other relays report counts as keys, so a, which is relay 0's own client, is in none of the key
// figures.
TEST(Mesh, TheFiguresCountMeshPacketsPeersUpAndTheKeysEachPeerReports) {
  MemoryRegion region(3);
  region.linkAll();
  auto a = region.client(0);
  auto b = region.client(1);
  auto c = region.client(1);
  sendPacket(*a, *b, bytes({1}));
  sendPacket(*a, *c, bytes({2}));
  sendPacket(*b, *a, bytes({3}));
  region.settle();
  auto figures = region.relay(0).figures();
  EXPECT_EQ(figures.meshPeersUp(), 2u);
  std::string text = toPrometheusText(figures);
  // The number in a peer's label is its place in this relay's list of the others, not the relay's
  // number in the region. Relay 0 is not in its own list, so relay0 here is relay 1, with its two
  // clients, and relay1 is relay 2, which has none.
  for (std::string line : {"velon_relay_mesh_peers_up 2\n", "velon_relay_mesh_packets_total{direction=\"sent\"} 2\n",
                           "velon_relay_mesh_packets_total{direction=\"received\"} 1\n",
                           "velon_relay_mesh_peer_up{peer=\"relay0:443\"} 1\n",
                           "velon_relay_mesh_peer_keys{peer=\"relay0:443\"} 2\n",
                           "velon_relay_mesh_peer_keys{peer=\"relay1:443\"} 0\n",
                           "velon_relay_mesh_drops_total{reason=\"not_mesh\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  Json json = toJson(figures);
  EXPECT_EQ(json["mesh"]["packets_sent"], 2);
  EXPECT_EQ(json["mesh"]["packets_received"], 1);
  EXPECT_EQ(json["mesh"]["peers"][0]["keys"], 2);
  EXPECT_EQ(json["mesh"]["peers"][1]["up"], true);
  EXPECT_EQ(toPrometheusText(MemoryRelay(std::nullopt, 0, MemoryRegion::defaultLimits(), {}).figures()).find("velon_relay_mesh_"),
            std::string::npos)
      << "a relay alone shows no mesh figures";
}

TEST(Mesh, ALinkLogsInWatchesAndLearnsWhoIsConnectedThere) {
  MemoryRegion region(2);
  // This client is connected before the link exists, so relay 0 can learn of it only from what a
  // new watcher is told about those already there.
  auto early = region.client(1);
  MemoryLink& link = region.link(0, 1);
  // A link has two ends: `out` is the connection at the relay that dials, here relay 0, and `in`
  // the one relay 1 accepted. Reports run from `in` to `out`, so this one link teaches relay 0
  // about relay 1 and not the reverse.
  ASSERT_TRUE(link.up());
  EXPECT_EQ(link.in->mesh(), Connection::Mesh::Peer);
  EXPECT_TRUE(link.in->watching());
  EXPECT_EQ(region.relay(1).figures().clients, 1u) << "another relay is no client";
  // No settle is needed before the figures below: client() returns with the login's report already
  // carried over the link.
  auto late = region.client(1);

  auto figures = region.relay(0).figures();
  ASSERT_EQ(figures.meshPeers.size(), 1u);
  EXPECT_TRUE(figures.meshPeers[0].up);
  EXPECT_EQ(figures.meshPeers[0].keys, 2u) << "the one there before the watch and the one after";
  // An entry with a link is a key reached through another relay.
  auto where = region.relay(0).hub.directory().find(late->key.publicKey());
  ASSERT_TRUE(where);
  EXPECT_TRUE(where->link);

  // Destroying the connection is how a client leaves. Wherever a connection is reset in these
  // cases, forget follows before the region is used again.
  late->connection.reset();
  region.forget(late.get());
  region.settle();
  EXPECT_EQ(region.relay(0).figures().meshPeers[0].keys, 1u);
  EXPECT_FALSE(region.relay(0).hub.directory().find(late->key.publicKey()));
}

TEST(Mesh, ClientsOnDifferentRelaysExchangePacketsWithTheirTrueKeys) {
  MemoryRegion region(3);
  region.linkAll();
  auto a = region.client(0);
  auto b = region.client(1);
  auto c = region.client(2);
  sendPacket(*a, *b, bytes({1}));
  sendPacket(*b, *a, bytes({2}));
  sendPacket(*c, *a, bytes({3}));
  sendPacket(*a, *c, bytes({4}));
  region.settle();
  ASSERT_EQ(packetsOf(*b).size(), 1u);
  EXPECT_EQ(packetsOf(*b)[0].source, a->key.publicKey());
  EXPECT_EQ(packetsOf(*b)[0].packet, bytes({1}));
  ASSERT_EQ(packetsOf(*a).size(), 2u);
  EXPECT_EQ(packetsOf(*a)[0].source, b->key.publicKey());
  EXPECT_EQ(packetsOf(*a)[1].source, c->key.publicKey());
  ASSERT_EQ(packetsOf(*c).size(), 1u);
  EXPECT_EQ(packetsOf(*c)[0].source, a->key.publicKey());
  // Relay 0 sent a's packets to b and c and received the two for a. What passed between clients
  // elsewhere would not show in its figures.
  auto figures = region.relay(0).figures();
  EXPECT_EQ(figures.meshPacketsSent, 2u);
  EXPECT_EQ(figures.meshPacketsReceived, 2u);
  EXPECT_TRUE(a->eventsOf<derp::PeerGoneReceived>().empty());
}

TEST(Mesh, AClientWithoutTheMeshKeyCanNeitherWatchNorForwardNorClose) {
  // With no grace, the victim's connection is old enough to be closed at once. Its survival can
  // then be due only to the missing mesh key, not to its age.
  MemoryRegion region(2, MemoryRegion::defaultLimits(), [] {
    MeshTiming t;
    t.closePeerGrace = 0ms;
    return t;
  }());
  auto victim = region.client(1);
  auto other = region.client(1);
  auto intruder = region.client(1);
  sendFrame(*intruder, derp::FrameType::WatchConns, {});
  auto forward = *derp::forwardPacketPayload(other->key.publicKey(), victim->key.publicKey(), bytes({9}));
  sendFrame(*intruder, derp::FrameType::ForwardPacket, forward);
  sendFrame(*intruder, derp::FrameType::ClosePeer, derp::keyPayload(victim->key.publicKey()));
  region.settle();
  auto another = region.client(1);  // would be reported to a watcher
  EXPECT_TRUE(packetsOf(*victim).empty()) << "no packet with a sender of the intruder's choosing";
  EXPECT_EQ(victim->connection->ending(), Connection::Ending::No);
  EXPECT_EQ(intruder->connection->ending(), Connection::Ending::No) << "ignored frames cost it nothing more";
  for (const auto& frame : framesOf(*intruder->connection)) {
    EXPECT_NE(frame.type, static_cast<std::uint8_t>(derp::FrameType::PeerPresent));
  }
  // One for each of the three frames: the watch, the forwarded packet and the close.
  EXPECT_EQ(region.relay(1).figures().of(MeshDrop::NotMesh), 3u);
}

TEST(Mesh, AWrongMeshKeyIsRefused) {
  MemoryRelay relay(testMeshKey(), 1, MemoryRegion::defaultLimits(), {});
  MemoryRelay impostor(testMeshKey(0x22), 1, MemoryRegion::defaultLimits(), {});
  MemoryLink link(impostor, 0, relay, kStart);
  // Pumps until nothing more moves, ten rounds at most, so that a login that never comes to rest
  // ends in a failed expectation and not in a hang.
  for (int i = 0; i < 10 && link.pump(kStart);) ++i;
  EXPECT_EQ(link.in->ending(), Connection::Ending::Now);
  EXPECT_EQ(link.in->dropReason(), DropReason::MeshKeyWrong);
  // The dialling side must not take itself for logged in: a link that became ready would be used
  // for packets.
  EXPECT_NE(link.out->phase(), Connection::Phase::Ready);
  EXPECT_EQ(relay.figures().of(DropReason::MeshKeyWrong), 1u);
}

TEST(Mesh, AForwardedPacketIsDeliveredHereOrNowhereNeverForwardedAgain) {
  MemoryRegion region(3);
  region.linkAll();
  auto a = region.client(0);
  auto c = region.client(2);
  // Relay 0 forwards to relay 1 a packet for a key relay 1 knows only through its link to relay
  // 2 (as if relay 0's view were stale): relay 1 must not send it on.
  ASSERT_TRUE(region.relay(1).hub.directory().find(c->key.publicKey())->link);
  // The frame is put straight into the receiving end of an extra link from relay 0. Sent by the
  // client in the usual way, it would go by relay 0's own directory, which knows that the key is
  // at relay 2.
  MemoryLink stale(region.relay(0), 0, region.relay(1), region.now);
  for (int i = 0; i < 10 && stale.pump(region.now);) ++i;
  ASSERT_TRUE(stale.up());
  auto frame = *derp::forwardPacketPayload(a->key.publicKey(), c->key.publicKey(), bytes({7}));
  stale.in->receive(derp::encodeFrame(derp::FrameType::ForwardPacket, frame), region.now);
  region.settle();
  EXPECT_TRUE(packetsOf(*c).empty());
  // NotHere shows that relay 1 received the packet and gave it up. Without this, the empty inbox
  // could also mean that the frame never arrived.
  EXPECT_EQ(region.relay(1).figures().of(MeshDrop::NotHere), 1u);
  EXPECT_EQ(region.relay(1).figures().meshPacketsSent, 0u);
}

TEST(Mesh, AKeyConnectedHereWinsOverAnotherRelaysReport) {
  MemoryRegion region(2);
  region.linkAll();
  auto key = *tunnelnet::generateNodePrivateKey();
  // Relay 1's client logs in first, so relay 0 already has a report for the key when the key
  // connects to it directly. The local connection must take over from that report.
  auto there = region.client(1, key);
  auto here = region.client(0, key);
  auto sender = region.client(0);
  sendPacket(*sender, *here, bytes({5}));
  region.settle();
  EXPECT_EQ(packetsOf(*here).size(), 1u);
  EXPECT_TRUE(packetsOf(*there).empty());
}

TEST(Mesh, AKeyThatMovesIsReachedAtTheRelayThatReportedItLast) {
  MeshTiming timing;
  timing.closePeerGrace = 1h;  // the old connections stay: only the reports decide here
  MemoryRegion region(3, MemoryRegion::defaultLimits(), timing);
  region.linkAll();
  auto key = *tunnelnet::generateNodePrivateKey();
  auto sender = region.client(0);
  auto first = region.client(1, key);
  auto second = region.client(2, key);
  sendPacket(*sender, *second, bytes({1}));
  region.settle();
  EXPECT_EQ(packetsOf(*second).size(), 1u) << "the newest report";
  EXPECT_TRUE(packetsOf(*first).empty());
  // Relay 1 now holds two connections with this key, `first` and `third`. The newer one gets the
  // packets, and the login makes relay 1's report the latest again, ahead of relay 2's.
  auto third = region.client(1, key);  // back at relay 1
  sendPacket(*sender, *third, bytes({2}));
  region.settle();
  EXPECT_EQ(packetsOf(*third).size(), 1u);
  EXPECT_EQ(packetsOf(*second).size(), 1u);
  third->connection.reset();
  region.forget(third.get());
  region.settle();
  // All three peers share the key, so this is not aimed at `second`: it goes to whichever relay's
  // report is the newest.
  sendPacket(*sender, *second, bytes({3}));
  region.settle();
  // Relay 1 still holds `first`: its report stands, and it is the newest again.
  EXPECT_EQ(packetsOf(*first).size(), 1u);
}

// The grace is measured against the age of the old connection. It is made at 0 s; the key appears
// at relay 0 at 1 s, which is within the 2 s and is ignored, and again at 3 s, which is past them
// and closes it.
TEST(Mesh, TheRelayAKeyMovedFromClosesItsStaleConnection) {
  MeshTiming timing;
  timing.closePeerGrace = 2s;
  MemoryRegion region(2, MemoryRegion::defaultLimits(), timing);
  region.linkAll();
  auto key = *tunnelnet::generateNodePrivateKey();
  auto stale = region.client(1, key);
  auto neighbour = region.client(1);
  region.now += 1s;
  auto young = region.client(0, key);
  EXPECT_EQ(stale->connection->ending(), Connection::Ending::No) << "one second old: it may be the client coming back";
  EXPECT_EQ(region.relay(1).figures().of(MeshDrop::ClosePeerIgnored), 1u);
  // The key has to leave relay 0 first, so that its next login there is a new arrival and is
  // reported to relay 1 again.
  young->connection.reset();
  region.forget(young.get());
  region.now += 2s;
  auto moved = region.client(0, key);
  EXPECT_EQ(stale->connection->ending(), Connection::Ending::Now);
  EXPECT_EQ(stale->connection->dropReason(), DropReason::MovedElsewhere);
  EXPECT_GE(stale->owner.wakes, 1) << "its owner is woken to close it";
  // Ending::Now only marks the connection; the case plays the owner's part and destroys it. Until
  // then relay 1 would still have a connection of its own for the key, and a local one wins over a
  // report.
  stale->connection.reset();
  region.forget(stale.get());
  region.settle();
  sendPacket(*neighbour, *moved, bytes({8}));
  region.settle();
  EXPECT_EQ(packetsOf(*moved).size(), 1u) << "relay 1's client reaches the key where it moved";
}

TEST(Mesh, ALostLinkForgetsWhatItsRelayReported) {
  MemoryRegion region(2);
  MemoryLink& link = region.link(0, 1);
  auto there = region.client(1);
  auto here = region.client(0);
  ASSERT_TRUE(region.relay(0).hub.directory().find(there->key.publicKey()));
  // Cutting the link must clear both ends: relay 0 drops the keys it learned over it, and relay 1
  // drops its watcher.
  link.cut();
  region.settle();
  EXPECT_FALSE(region.relay(0).hub.directory().find(there->key.publicKey()));
  auto figures = region.relay(0).figures();
  EXPECT_FALSE(figures.meshPeers[0].up);
  EXPECT_EQ(figures.meshPeers[0].keys, 0u);
  EXPECT_EQ(region.relay(1).hub.watchers().size(), 0u);
  sendPacket(*here, *there, bytes({1}));
  region.settle();
  // With the entry gone, relay 0 answers the sender at once that the key is not here, and does not
  // leave the packet waiting for a link that is down.
  auto gone = here->eventsOf<derp::PeerGoneReceived>();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].message.reason, derp::PeerGoneReason::NotHere);
}

TEST(Mesh, AMeshConnectionIsNotHeldToAClientsRates) {
  // Each sender's 8 packets fit its burst of 10, but the four together put 32 on the one mesh
  // connection. All are sent at the same instant, so no allowance is refilled in between, and a
  // mesh connection under the same limits would fail.
  RelayLimits limits;
  limits.framesPerSecond = 10;
  limits.framesBurst = 10;
  limits.bytesPerSecond = 0;
  MemoryRegion region(2, limits);
  region.linkAll();
  std::vector<std::unique_ptr<Peer>> senders, receivers;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(region.client(0));
    receivers.push_back(region.client(1));
  }
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 4; ++i) sendPacket(*senders[i], *receivers[i], bytes({static_cast<std::uint8_t>(round)}));
  }
  region.settle();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(packetsOf(*receivers[i]).size(), 8u) << i;
  EXPECT_EQ(region.relay(1).figures().of(DropReason::FrameRate), 0u) << "32 frames on one mesh connection";
}

// Each case makes one limit tight and the other wide, so the refusals can come from one side only.
// The 200 packets of 1000 bytes, 200,000 bytes in all, overrun both the 8 KiB cap and the 64 KiB
// budget. Count stands for no counter to check.
TEST(Mesh, ALinkIsHeldToTheQueueCapAndTheMemoryBudgetButNotDroppedForThem) {
  struct Case {
    std::string label;
    std::size_t queueBytes;
    std::size_t budgetBytes;
    MeshDrop meshDrop;      // counted when the link's own cap refuses
    PacketDrop packetDrop;  // counted when the budget refuses
  };
  for (const Case& c : std::vector<Case>{{"the queue cap", 8 * 1024, 64 * 1024 * 1024, MeshDrop::LinkQueueFull, PacketDrop::Count},
                                         {"the memory budget", 4 * 1024 * 1024, 64 * 1024, MeshDrop::Count,
                                          PacketDrop::MemoryBudget}}) {
    SCOPED_TRACE(c.label);
    RelayLimits limits = MemoryRegion::defaultLimits();
    limits.sendQueueBytes = c.queueBytes;
    limits.memoryBudgetBytes = c.budgetBytes;
    MemoryRegion region(2, limits);
    MemoryLink& link = region.link(0, 1);
    auto a = region.client(0);
    auto b = region.client(1);
    // Relay 1 stops reading the link: nothing carries its bytes from here on.
    constexpr int kPackets = 200;
    for (int i = 0; i < kPackets; ++i) {
      sendPacket(*a, *b, std::vector<std::uint8_t>(1000, static_cast<std::uint8_t>(i)));
      // Only relay 0 does its work here. Settling the whole region would let relay 1 read the
      // link, and the queue would never fill.
      region.relay(0).deliver();
    }
    const SendQueue& queue = link.out->queue();
    // Notices are left out of the comparison because the relay's own notices may be charged beyond
    // the budget.
    EXPECT_LE(queue.cost() - queue.noticeCost(), std::min(c.queueBytes, c.budgetBytes));
    auto figures = region.relay(0).figures();
    if (c.meshDrop != MeshDrop::Count) {
      EXPECT_GT(figures.of(c.meshDrop), 0u);
    }
    if (c.packetDrop != PacketDrop::Count) {
      EXPECT_GT(figures.of(c.packetDrop), 0u);
      EXPECT_EQ(figures.of(MeshDrop::LinkQueueFull), 0u) << "the budget's refusals are counted as the budget's";
    }
    EXPECT_EQ(link.out->ending(), Connection::Ending::No) << "a full link loses packets, not the link";
    EXPECT_EQ(a->connection->ending(), Connection::Ending::No);
    region.settle();  // it reads again
    // Some of the packets were queued before the limit was reached and arrive now; those refused
    // are lost and not sent later, so the count lies between 1 and 199.
    std::size_t got = packetsOf(*b).size();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, static_cast<std::size_t>(kPackets));
    ASSERT_TRUE(link.up());
    sendPacket(*a, *b, bytes({42}));
    region.settle();
    ASSERT_EQ(packetsOf(*b).size(), got + 1) << "the link carries on";
    EXPECT_EQ(packetsOf(*b).back().packet, bytes({42}));
  }
}

// Packets may be lost on a full link, but a lost report would leave the watcher with a wrong
// picture of who is connected here. The link is ended instead, and a relay whose link is lost
// forgets all that was reported over it.
TEST(Mesh, AWatcherThatStopsReadingIsGivenUpRatherThanMisled) {
  RelayLimits limits = MemoryRegion::defaultLimits();
  limits.maxClients = 4;
  limits.sendQueueBytes = 2048;
  MemoryRelay relay(testMeshKey(), 1, limits, {});
  MemoryRelay other(testMeshKey(), 1, limits, {});
  MemoryLink link(other, 0, relay, kStart);
  for (int i = 0; i < 10 && link.pump(kStart);) ++i;
  ASSERT_TRUE(link.up());
  std::vector<std::unique_ptr<Peer>> clients;
  // The watcher reads nothing from here on: its reports pile up past the cap.
  for (std::size_t i = 0; i < 400 && link.in->ending() == Connection::Ending::No; ++i) {
    // The clients are kept so that they stay connected and each login adds a report. The loop ends
    // with the first report too many; 400 is only a bound in case that never comes.
    clients.push_back(connectPeer(relay.login, kStart, {}, &relay.one));
    relay.deliver();
  }
  EXPECT_EQ(link.in->dropReason(), DropReason::MeshBacklog);
  // The link is ended from within another connection's login, so its owner must be woken to close
  // it.
  EXPECT_GE(link.inOwner.wakes, 1);
}

}  // namespace
}  // namespace velon::relay
