// velon-relay's server on loopback: the tunnel library's clients exchange through it over TLS
// and plain TCP, a misbehaving client reaches each limit while a good pair keeps exchanging,
// the certificate is reloaded under connected clients, and a graceful stop sends the clients
// to the relay that starts after it.

#include <gtest/gtest.h>

#include "relay/server_harness.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace tunnelnet::derp::testing;
namespace derp = tunnelnet::derp;

// Runs a whole server inside the test process and checks it from two sides: what its clients
// experience, and what its metrics count. Library clients a and b stand for well-behaved users,
// and exchange() proves the relay still forwards for them. RawClient and TlsRawClient hold bare
// sockets, so a test can go silent, send broken bytes or vanish at a chosen moment. Counters can
// lag behind what a socket sees, so tests poll with eventually() where timing matters. The fixture
// skips everything outside the private network namespace.
class RelayServer : public RelayServerFixture {};

TEST_F(RelayServer, ClientsExchangeOverTlsAndPlainTcpAndTheProbesAnswer) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto server = startServer({}, tls);
    ASSERT_TRUE(server);
    TestClient a = client(*server, !tls);
    TestClient b = client(*server, !tls);
    exchange(a, b, "hello");
    // The finished exchange proves both logins are complete, so these counts need no polling.
    EXPECT_EQ(server->metrics()["clients"], 2);
    EXPECT_EQ(server->metrics()["home_clients"], 2);

    if (!tls) {
      RawClient probe(server->port());
      ASSERT_TRUE(probe.send("GET /derp/probe HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string answer;
      // The loop ends on an empty read, which means end of stream or the socket's 30 s receive
      // timeout. A server that kept the probe's connection open would slow this test, not fail it
      // here.
      for (auto bytes = probe.receive(); !bytes.empty(); bytes = probe.receive()) answer.append(bytes.begin(), bytes.end());
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      // Ending on the blank line means the answer has headers and no body.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    }
    a.client->close();
    b.client->close();
  }
}

// Each limit reached by a misbehaving client: it is dropped and counted, and the good pair
// keeps exchanging without a reconnect.
TEST_F(RelayServer, EachLimitDropsOnlyTheClientThatReachesIt) {
  // limit edits the options before the server starts; misbehave runs once the good pair has
  // exchanged. The sockets it opens go into the caller's vector, so they outlive the lambda.
  struct Case {
    const char* name;
    DropReason reason;
    bool tls;
    std::function<void(RelayLimits&)> limit;
    std::function<void(RunningServer&, std::vector<std::unique_ptr<RawClient>>&)> misbehave;
  };
  auto loggedIn = [](RunningServer& server, std::vector<std::unique_ptr<RawClient>>& raws) -> RawClient& {
    raws.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    derp::ClientSession session(*tunnelnet::generateNodePrivateKey(), "127.0.0.1", false);
    // EXPECT, not ASSERT: a fatal assertion returns void, and this lambda returns a reference.
    EXPECT_TRUE(raws.back()->logIn(session));
    return *raws.back();
  };
  const std::string upgrade = "GET /derp HTTP/1.1\r\nHost: x\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"too many clients", DropReason::TooManyClients, false, [](RelayLimits& l) { l.maxClients = 3; },
            [](RunningServer& s, auto& raws) {
              // With maxClients at 3, a and b take two places and the first raw socket the third,
              // so the second is the one closed. Neither sends a byte: connections count before
              // any login.
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"too many from one address", DropReason::TooManyFromAddress, false,
            [](RelayLimits& l) { l.maxClientsPerAddress = 2; },
            [](RunningServer& s, auto& raws) {
              for (int i = 0; i < 3; ++i) raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"silent during the TLS handshake", DropReason::TlsHandshakeTimeout, true,
            [](RelayLimits& l) { l.tlsHandshakeDeadline = 500ms; },
            [](RunningServer& s, auto& raws) {
              // Connecting is enough to start the 500 ms deadline. closedByPeer() gives up only
              // after 30 s of silence, which leaves a loaded machine plenty of room.
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"not speaking TLS", DropReason::TlsHandshakeFailed, true, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              // A plain HTTP request where the server expects a TLS handshake. closedByPeer()
              // discards whatever is sent before the close, so a TLS alert does not disturb the
              // check.
              raws.back()->send(upgrade);
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"silent before its request", DropReason::UpgradeTimeout, false,
            [](RelayLimits& l) { l.upgradeDeadline = 500ms; },
            [](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"a request that is not HTTP", DropReason::BadRequest, false, [](RelayLimits&) {},
            [](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              // The text ends in a blank line like a complete header block, so a parser waiting
              // for one has its end and the case does not become the timeout above.
              raws.back()->send("\x16\x03\x01 not http\r\n\r\n");
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"no login after the upgrade", DropReason::LoginTimeout, false,
            [](RelayLimits& l) { l.loginDeadline = 500ms; },
            [&](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              raws.back()->send(upgrade);
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"a login that does not open", DropReason::LoginFailed, false, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              raws.back()->send(upgrade);
              // The frame itself is well formed, but its 100 identical bytes were never sealed
              // with a key. It must therefore count as a failed login, not as a bad frame.
              raws.back()->send(derp::encodeFrame(derp::FrameType::ClientInfo, std::vector<std::uint8_t>(100, 7)));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"a frame above the size limit", DropReason::FrameTooLarge, false, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              RawClient& raw = loggedIn(s, raws);
              // Only a header: the length bytes 00 10 00 00 announce 1,048,576 bytes and none
              // follow. The relay has to refuse on the announced length, without waiting for the
              // payload.
              raw.send(std::vector<std::uint8_t>{0x04, 0, 0x10, 0, 0});
              EXPECT_TRUE(raw.closedByPeer());
            }},
           {"a malformed frame", DropReason::BadFrame, false, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              RawClient& raw = loggedIn(s, raws);
              // A DERP ping carries eight bytes; three make the frame malformed although its
              // length field is correct.
              raw.send(derp::encodeFrame(derp::FrameType::Ping, std::vector<std::uint8_t>{1, 2, 3}));
              EXPECT_TRUE(raw.closedByPeer());
            }},
           {"more bytes than its rate", DropReason::ByteRate, false,
            [](RelayLimits& l) {
              l.bytesPerSecond = 1000;
              // The good pair lives under the same limits, so the burst must cover its login and
              // exchanges. The 30,000-byte frame below overshoots by 10,000 bytes, which would
              // take 10 s to earn at 1000 per second.
              l.bytesBurst = 20'000;
            },
            [&](RunningServer& s, auto& raws) {
              RawClient& raw = loggedIn(s, raws);
              raw.send(derp::encodeFrame(derp::FrameType::Health, std::vector<std::uint8_t>(30'000, 'x')));
              EXPECT_TRUE(raw.closedByPeer());
            }},
           {"more frames than its rate", DropReason::FrameRate, false,
            [](RelayLimits& l) {
              l.framesPerSecond = 10;
              l.framesBurst = 50;
            },
            [&](RunningServer& s, auto& raws) {
              RawClient& raw = loggedIn(s, raws);
              std::vector<std::uint8_t> many;
              // Empty payloads keep the byte count tiny, so only the frame rate can trip: 100
              // frames in one send against a burst of 50, with 10 more earned per second.
              for (int i = 0; i < 100; ++i) derp::appendFrame(many, derp::FrameType::KeepAlive, {});
              raw.send(many);
              EXPECT_TRUE(raw.closedByPeer());
            }},
       }) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so neither limits nor counters carry over.
    ServerOptions options;
    c.limit(options.limits);
    auto server = startServer(options, c.tls);
    ASSERT_TRUE(server);
    TestClient a = client(*server, !c.tls);
    TestClient b = client(*server, !c.tls);
    exchange(a, b, "before");
    // Under load a good client may have met a short deadline itself before it got in.
    std::uint64_t before = server->drops(c.reason);
    // Keeps the raw sockets open to the end of the case, so it is the relay that ends a connection
    // and not a client closing early.
    std::vector<std::unique_ptr<RawClient>> raws;
    c.misbehave(*server, raws);
    EXPECT_TRUE(eventually([&] { return server->drops(c.reason) > before; })) << server->metrics().dump();
    exchange(a, b, "after");
    // A count of 1 is the first login; a dropped client that quietly reconnected would show 2.
    EXPECT_EQ(a.client->loginCount(), 1);
    EXPECT_EQ(b.client->loginCount(), 1);
    a.client->close();
    b.client->close();
  }
}

// A client that does not read: the packets to it are dropped at its queue's limit, the
// sender and everyone else go on, and no frame is lost below the limit.
TEST_F(RelayServer, AClientThatDoesNotReadLosesPacketsNotItsConnection) {
  ServerOptions options;
  options.limits.sendQueueBytes = 256 * 1024;
  // Both rates are taken out of play, or the flood below would cost the flooder its connection
  // before the sink's queue filled.
  options.limits.bytesPerSecond = 0;
  options.limits.framesPerSecond = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  TestClient a = client(*server, true);
  TestClient b = client(*server, true);

  RawClient sink(server->port(), "127.0.0.2");
  // A small receive buffer lets the kernel absorb little for the sink, so the backlog soon builds
  // up in the relay's own queue.
  int small = 4096;
  ::setsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  tunnelnet::NodePrivateKey sinkKey = *tunnelnet::generateNodePrivateKey();
  derp::ClientSession sinkSession(sinkKey, "127.0.0.1", false);
  ASSERT_TRUE(sink.logIn(sinkSession));
  RawClient flooder(server->port(), "127.0.0.3");
  derp::ClientSession flooderSession(*tunnelnet::generateNodePrivateKey(), "127.0.0.1", false);
  ASSERT_TRUE(flooder.logIn(flooderSession));
  // Waits for a, b, the sink and the flooder, so that packets are not sent to a key the relay does
  // not know yet.
  EXPECT_TRUE(eventually([&] { return server->metrics()["clients"] == 4; }));

  std::vector<std::uint8_t> packet(60'000, 0xab);
  // Sends one packet per poll and stops at the first drop. The 262,144-byte queue has room for
  // four packets of 60,000 bytes but not a fifth, after what the socket buffers take.
  ASSERT_TRUE(eventually([&] {
    auto payload = derp::addressedPayload(sinkKey.publicKey(), packet);
    flooder.send(derp::encodeFrame(derp::FrameType::SendPacket, *payload));
    return server->metrics()["packet_drops"]["queue_full"] > 0;
  }));
  Json m = server->metrics();
  // The high-water mark may pass the limit by 1024 bytes at most, far less than one packet, so a
  // packet that does not fit must not be queued.
  EXPECT_LE(m["queue_high_water_bytes"].get<std::size_t>(), 256u * 1024 + 1024);
  exchange(a, b, "beside a full queue");
  EXPECT_EQ(server->metrics()["clients"], 4) << "the sink and the flooder stay connected";
  a.client->close();
  b.client->close();
}

// Packets keep coming for clients that reset their connections: each write that fails costs
// that connection only, never the relay.
TEST_F(RelayServer, ClientsThatVanishWhileTheRelayWritesToThemCostOnlyTheirConnections) {
  auto server = startServer({}, true);
  ASSERT_TRUE(server);
  TestClient a = client(*server, false);
  TestClient b = client(*server, false);
  std::vector<std::uint8_t> packet(1200, 0x42);
  // The moment at which the relay notices a loss varies, so twenty rounds, each with a fresh key,
  // give the race many chances. The server shares this process: an unhandled SIGPIPE from a failed
  // write would end the whole test run.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tunnelnet::NodePrivateKey key = *tunnelnet::generateNodePrivateKey();
    TlsRawClient doomed(server->port());
    ASSERT_TRUE(doomed.logIn(key));
    // The results are ignored because delivery does not matter here, only that the relay has
    // writes under way when the client goes.
    for (int i = 0; i < 50; ++i) (void)a.client->send(key.publicKey(), packet);
    doomed.vanish();
    for (int i = 0; i < 50; ++i) (void)a.client->send(key.publicKey(), packet);
  }
  exchange(a, b, "after the resets");
  a.client->close();
  b.client->close();
}

TEST_F(RelayServer, ACertificateReloadKeepsConnectedClientsAndServesTheNewOneToNewcomers) {
  auto server = startServer({}, true);
  ASSERT_TRUE(server);
  TestClient a = client(*server, false);
  TestClient b = client(*server, false);
  exchange(a, b, "before the reload");
  // A copy, because renew() overwrites certs_.certificate.
  std::string first = certs_.certificate;
  EXPECT_EQ(servedCertificate(server->port()), first);

  // An ASSERT inside renew() only returns from renew(); this wrapper makes its failure stop the
  // test too.
  ASSERT_NO_FATAL_FAILURE(certs_.renew());
  ASSERT_NE(certs_.certificate, first);
  server->server().reloadCertificate();
  // Every poll makes a new TLS connection. A failed handshake yields an empty string, which does
  // not match and is simply tried again.
  EXPECT_TRUE(eventually([&] { return servedCertificate(server->port()) == certs_.certificate; }));
  exchange(a, b, "after the reload");
  EXPECT_EQ(a.client->loginCount(), 1);
  EXPECT_EQ(b.client->loginCount(), 1);

  // A broken file is refused and the certificate in use stays.
  ASSERT_TRUE(writeFile(certs_.cert(), "not a certificate", 0644));
  server->server().reloadCertificate();
  // A new client has to complete a handshake, so its login shows that a usable certificate is
  // still served.
  TestClient c = client(*server, false);
  exchange(a, c, "after a failed reload");
  a.client->close();
  b.client->close();
  c.client->close();
}

// A logged-in client that, once the relay has stopped, says what it was told on the way out.
class StopWatcher {
 public:
  explicit StopWatcher(std::uint16_t port)
      : raw_(port), key_(*tunnelnet::generateNodePrivateKey()), session_(key_, "127.0.0.1", false) {}
  bool logIn() { return raw_.logIn(session_); }
  // Call it after the relay has stopped, since readToEnd() blocks until the connection ends; the
  // last frames wait in the socket buffer until then. It works once, as it uses up both the stream
  // and the session's events.
  std::vector<derp::RestartingMessage> told() {
    std::vector<derp::RestartingMessage> out;
    if (!session_.receive(raw_.readToEnd())) {
      ADD_FAILURE() << "the relay's last frames did not parse";
      return out;
    }
    // Other events, such as the one from the login, are still in the session and are passed over.
    for (const auto& event : session_.takeEvents()) {
      if (auto* r = std::get_if<derp::RestartingReceived>(&event)) out.push_back(r->message);
    }
    return out;
  }

 private:
  TlsRawClient raw_;
  // Must stay declared before session_, which is constructed from it.
  tunnelnet::NodePrivateKey key_;
  derp::ClientSession session_;
};

// Clients come back at once after a lost relay and then about every 250 ms for the hint's "try
// for" time; a longer "reconnect in" would hold every client of a restarted relay back longer
// than the restart itself takes.
TEST_F(RelayServer, ByDefaultAStopAsksClientsBackWithinTheirFastRetry) {
  auto server = startServer({}, true);
  ASSERT_TRUE(server);
  StopWatcher watcher(server->port());
  ASSERT_TRUE(watcher.logIn());

  server->stopAndWait();
  std::vector<derp::RestartingMessage> told = watcher.told();
  // Fatal, because the next lines index told[0]; more than one message would be wrong as well.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_LE(told[0].reconnectInMs, 250u);
  EXPECT_GE(told[0].tryForMs, 30'000u) << "clients should keep trying through a slow restart";
}

TEST_F(RelayServer, AGracefulStopSendsClientsToTheRelayThatFollows) {
  ServerOptions options;
  // Reconnect in 20 ms and keep trying for 60 s; the watcher must be told exactly these figures.
  options.restartHint = {20, 60'000};
  auto server = startServer(options, true);
  ASSERT_TRUE(server);
  std::uint16_t port = server->port();
  TestClient a = client(*server, false);
  TestClient b = client(*server, false);
  exchange(a, b, "before the stop");
  StopWatcher watcher(port);
  ASSERT_TRUE(watcher.logIn());

  server->stopAndWait();  // returns once every client was told and closed
  std::vector<derp::RestartingMessage> told = watcher.told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].reconnectInMs, 20u);
  EXPECT_EQ(told[0].tryForMs, 60'000u);

  // startServer() took a copy, so options still holds the default port, which the harness turns
  // into an ephemeral one. The clients know only the old port, so the next relay must take it
  // over.
  options.port = port;
  auto next = startServer(options, true);
  ASSERT_TRUE(next);
  // The second login of each client is the one on the new relay, made without any call from the
  // test.
  EXPECT_TRUE(eventually([&] { return a.client->loginCount() == 2 && b.client->loginCount() == 2; }));
  exchange(a, b, "after the restart");
  a.client->close();
  b.client->close();
}

}  // namespace
}  // namespace velon::relay
