// Relays of one region on loopback, each its own server with TLS, linked to the others with
// the region's key and checking their certificates against the test authority. Clients of the
// tunnel library are placed on one relay each (a region of that one node), so that whatever
// reaches them went through the mesh.

#include <gtest/gtest.h>

#include "relay/mesh_harness.h"
#include "relay/server_harness.h"
#include "support/free_ports.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace derp = tunnelnet::derp;

MeshTiming fastMesh() {
  MeshTiming t;
  t.pingInterval = 200ms;
  t.silenceLimit = 5s;  // generous: the machine may be loaded
  t.reconnectMin = 50ms;
  t.reconnectMax = 400ms;
  t.connectTimeout = 5s;
  t.closePeerGrace = 0ms;
  return t;
}

class MeshServers : public RelayServerFixture {
 protected:
  // n relays of one region, all started; tweak changes one relay's options.
  void startRegion(std::size_t n, std::function<void(std::size_t, ServerOptions&)> tweak = {}) {
    tweak_ = std::move(tweak);
    ports_ = testsupport::freeLoopbackPorts(n);
    for (std::uint16_t port : ports_) nodes_.push_back({"127.0.0.1", port});
    relays_.resize(n);
    for (std::size_t i = 0; i < n; ++i) startRelay(i);
  }

  void startRelay(std::size_t i, std::optional<MeshKey> key = testMeshKey()) {
    ServerOptions options;
    options.port = ports_[i];
    options.region.mesh = nodes_;
    options.region.self = i;
    options.meshKey = std::move(key);
    options.meshCaFile = certs_.cert();
    options.meshTiming = fastMesh();
    if (tweak_) tweak_(i, options);
    // A port just given up may be taken for a moment by another test's connection: try again.
    for (int attempt = 0; attempt < 50 && !relays_[i]; ++attempt) {
      relays_[i] = startServerQuietly(options);
      if (!relays_[i]) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(relays_[i]) << "relay " << i << " did not start on port " << ports_[i];
  }

  std::unique_ptr<RunningServer> startServerQuietly(ServerOptions options) {
    options.certFile = certs_.cert();
    options.keyFile = certs_.key();
    options.listenHost = "127.0.0.1";
    options.region.hostName = "127.0.0.1";
    options.region.ipv4 = "127.0.0.1";
    options.region.port = 0;
    options.region.insecureForTests = true;
    options.metricsListen = "127.0.0.1:0";
    options.threads = 2;
    auto server = Server::create(std::move(options));
    if (!server) return nullptr;
    return RunningServer::adopt(std::move(*server));
  }

  // Every relay's link to every other is logged in, or the wait gives up.
  bool meshed(std::chrono::seconds limit = 30s) {
    return eventually(
        [&] {
          for (auto& relay : relays_) {
            if (!relay) continue;
            std::size_t up = 0;
            for (const auto& peer : relay->server().metrics().meshPeers) up += peer.up ? 1 : 0;
            if (up != live() - 1) return false;
          }
          return true;
        },
        limit);
  }
  std::size_t live() const {
    return static_cast<std::size_t>(std::count_if(relays_.begin(), relays_.end(), [](const auto& r) { return r != nullptr; }));
  }

  // A client of relay i alone.
  TestClient clientOn(std::size_t i, std::optional<tunnelnet::NodePrivateKey> key = {}) {
    auto region = relays_[i]->region();
    region.Nodes = {region.Nodes.at(i)};
    auto c = startTestClient(region, false, key);
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->client->waitConnected(within()));
    return std::move(*c);
  }

  // Sends from `from` to `to` until a packet arrives (the other relays learn of a new client a
  // moment after it logs in); the last packet must be the one sent, from the sender's key.
  void reach(TestClient& from, TestClient& to, const std::string& label) {
    SCOPED_TRACE(label);
    auto text = textBytes(label + " " + toHex(*randomBytes(4)));
    bool arrived = eventually([&] {
      std::size_t before = to.inbox->packetCount();
      (void)from.client->send(to.key.publicKey(), text);
      return to.inbox->packets(before + 1, 300ms).size() > before;
    });
    ASSERT_TRUE(arrived) << "no packet arrived";
    auto got = to.inbox->packets(1);
    EXPECT_EQ(got.back().packet, text);
    EXPECT_EQ(got.back().peer, from.key.publicKey());
  }

  void bothWays(TestClient& a, TestClient& b, const std::string& label) {
    reach(a, b, label + " there");
    reach(b, a, label + " back");
  }

  MeshPeerFigures peerFigures(std::size_t relay, std::size_t other) {
    return relays_[relay]->server().metrics().meshPeers.at(MemoryRegion::peerIndex(relay, other));
  }

  std::vector<std::uint16_t> ports_;
  std::vector<MeshNode> nodes_;
  std::vector<std::unique_ptr<RunningServer>> relays_;
  std::function<void(std::size_t, ServerOptions&)> tweak_;
};

TEST_F(MeshServers, ClientsOfTwoRelaysExchangePacketsBothWays) {
  startRegion(2);
  ASSERT_TRUE(meshed());
  auto a = clientOn(0);
  auto b = clientOn(1);
  bothWays(a, b, "two relays");
  auto figures = relays_[0]->server().metrics();
  EXPECT_GE(figures.meshPacketsSent, 1u);
  EXPECT_GE(figures.meshPacketsReceived, 1u);
  EXPECT_TRUE(eventually([&] { return peerFigures(0, 1).keys == 1 && peerFigures(1, 0).keys == 1; }))
      << "each relay knows the other's one client (and not the links)";
  Json json = relays_[0]->metrics();
  EXPECT_EQ(json["mesh"]["peers_up"], 1);
  EXPECT_EQ(json["mesh"]["peers"][0]["peer"], "127.0.0.1:" + std::to_string(ports_[1]));
}

TEST_F(MeshServers, ThreeRelaysCarryEveryPairsPacketsOneHopEach) {
  startRegion(3);
  ASSERT_TRUE(meshed());
  std::vector<TestClient> clients;
  for (std::size_t i = 0; i < 3; ++i) clients.push_back(clientOn(i));
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i + 1; j < 3; ++j) bothWays(clients[i], clients[j], std::to_string(i) + "-" + std::to_string(j));
  }
  // Every packet that crossed was sent over one link and received once: no relay sent one on.
  std::uint64_t sent = 0, received = 0, notHere = 0;
  for (auto& relay : relays_) {
    auto m = relay->server().metrics();
    sent += m.meshPacketsSent;
    received += m.meshPacketsReceived;
    notHere += m.of(MeshDrop::NotHere);
  }
  EXPECT_EQ(sent, received + notHere);
  EXPECT_GE(received, 6u);
}

TEST_F(MeshServers, ARelayWithAnotherKeyIsRefusedAndReachesNobody) {
  startRegion(2, [](std::size_t i, ServerOptions& o) {
    if (i == 1) o.meshKey = testMeshKey(0x33);
  });
  ASSERT_TRUE(eventually([&] { return relays_[0]->drops(DropReason::MeshKeyWrong) >= 1; }));
  ASSERT_TRUE(eventually([&] { return relays_[1]->drops(DropReason::MeshKeyWrong) >= 1; }));
  EXPECT_FALSE(peerFigures(0, 1).up);
  EXPECT_FALSE(peerFigures(1, 0).up);
  auto a = clientOn(0);
  auto b = clientOn(1);
  ASSERT_TRUE(eventually([&] { return a.client->send(b.key.publicKey(), textBytes("x")).has_value(); }));
  auto gone = a.inbox->gone(1);
  ASSERT_EQ(gone.size(), 1u) << "relay 0 knows nothing of relay 1's client";
  EXPECT_EQ(gone[0].reason, derp::PeerGoneReason::NotHere);
}

TEST_F(MeshServers, AClientWithoutTheKeyGetsNoReportsAndForwardsNothing) {
  startRegion(2);
  ASSERT_TRUE(meshed());
  auto victim = clientOn(1);
  TlsRawClient intruder(ports_[1]);
  auto intruderKey = *tunnelnet::generateNodePrivateKey();
  ASSERT_TRUE(intruder.logIn(intruderKey));
  auto forged = *tunnelnet::generateNodePrivateKey();
  std::vector<std::uint8_t> frames = derp::encodeFrame(derp::FrameType::WatchConns, {});
  derp::appendFrame(frames, derp::FrameType::ForwardPacket,
                    *derp::forwardPacketPayload(forged.publicKey(), victim.key.publicKey(), textBytes("forged")));
  derp::appendFrame(frames, derp::FrameType::ClosePeer, derp::keyPayload(victim.key.publicKey()));
  ASSERT_TRUE(intruder.write(frames));
  ASSERT_TRUE(eventually([&] { return relays_[1]->metrics()["mesh"]["drops"]["not_mesh"] == 3; }));
  auto late = clientOn(1);  // would be reported to a watcher
  derp::PingData ping{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(intruder.write(derp::encodeFrame(derp::FrameType::Ping, ping)));
  // Everything the relay sends the intruder up to the answer to its ping: no report among it.
  derp::FrameDecoder decoder;
  bool ponged = false;
  while (!ponged) {
    auto bytes = intruder.read();
    ASSERT_FALSE(bytes.empty()) << "the relay closed the connection";
    decoder.feed(bytes);
    for (auto frame = decoder.next(); frame && *frame; frame = decoder.next()) {
      EXPECT_NE((*frame)->type, static_cast<std::uint8_t>(derp::FrameType::PeerPresent));
      ponged = ponged || (*frame)->type == static_cast<std::uint8_t>(derp::FrameType::Pong);
    }
  }
  EXPECT_EQ(victim.inbox->packetCount(), 0u);
  EXPECT_TRUE(victim.client->connected()) << "its connection was not closed for the intruder";
}

TEST_F(MeshServers, AKeyThatMovesToAnotherRelayIsReachedThereAndItsStaleConnectionClosed) {
  startRegion(3);
  ASSERT_TRUE(meshed());
  auto key = *tunnelnet::generateNodePrivateKey();
  auto peer = clientOn(1);
  auto before = clientOn(0, key);
  bothWays(before, peer, "before the move");
  // The key logs in at relay 2 while its old connection at relay 0 still stands.
  auto after = clientOn(2, key);
  ASSERT_TRUE(eventually([&] { return relays_[0]->drops(DropReason::MovedElsewhere) >= 1; }))
      << "relay 0 closes the stale connection when relay 2 says the key is there";
  before.client->close();
  bothWays(after, peer, "after the move");
}

TEST_F(MeshServers, AStoppedRelayIsForgottenAndTheMeshHealsWhenItIsBack) {
  startRegion(3);
  ASSERT_TRUE(meshed());
  auto a = clientOn(0);
  auto b = clientOn(1);
  auto c = clientOn(2);
  bothWays(a, c, "before");
  relays_[2]->stopAndWait();
  relays_[2].reset();
  ASSERT_TRUE(eventually([&] { return !peerFigures(0, 2).up && !peerFigures(1, 2).up; }));
  EXPECT_EQ(peerFigures(0, 2).keys, 0u);
  EXPECT_EQ(peerFigures(1, 2).keys, 0u);
  bothWays(a, b, "while relay 2 is down");
  std::size_t goneBefore = a.inbox->gone(0, 0ms).size();
  ASSERT_TRUE(a.client->send(c.key.publicKey(), textBytes("to nobody")));
  EXPECT_GT(a.inbox->gone(goneBefore + 1).size(), goneBefore) << "relay 0 forgot relay 2's client";

  startRelay(2);
  ASSERT_TRUE(meshed()) << "the mesh heals";
  // c dials relay 2 again by itself; both others reach it there.
  ASSERT_TRUE(c.client->waitConnected(within()));
  bothWays(a, c, "after");
  bothWays(b, c, "after, the other relay");
}

TEST_F(MeshServers, AProvenRelayTakesNoShareOfItsAddress) {
  // Relays and clients all come from 127.0.0.1 here: with one connection per address, each
  // relay's client is let in only because the link from the other relay gave its place back.
  startRegion(2, [](std::size_t, ServerOptions& o) { o.limits.maxClientsPerAddress = 1; });
  ASSERT_TRUE(meshed());
  auto a = clientOn(0);
  auto b = clientOn(1);
  bothWays(a, b, "one connection per address");
  EXPECT_EQ(relays_[0]->drops(DropReason::TooManyFromAddress), 0u);
}

}  // namespace
}  // namespace velon::relay
