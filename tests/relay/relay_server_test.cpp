// velon-relay's server on loopback: the tunnel library's clients exchange through it over TLS
// and plain TCP, a misbehaving client reaches each limit while a good pair keeps exchanging,
// the certificate is reloaded under connected clients, and a graceful stop sends the clients
// to the relay that starts after it.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "platform/test_hosts.h"
#include "relay/server_harness.h"
#include "self_signed.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace tunnelnet::derp::testing;
namespace derp = tunnelnet::derp;

// Owns a temporary directory with one certificate and key pair for as long as the object lives.
// The certificate member keeps the PEM text of the last renew, so a test can compare it with what
// the server shows, even after the test has overwritten the file itself.
class CertificateFiles {
 public:
  // Six random bytes become twelve hex digits, so test processes running side by side do not share
  // a directory. The directory has to exist before renew() writes into it.
  CertificateFiles() : dir_(std::filesystem::temp_directory_path() / ("velon-relay-test-" + toHex(*randomBytes(6)))) {
    std::filesystem::create_directories(dir_);
    renew();
  }
  ~CertificateFiles() {
    // The error_code overload reports a failed removal through its argument, so nothing is thrown
    // out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A new certificate and key in the same files.
  void renew() {
    // This is a void function because the ASSERT macros return from the function they stand in. A
    // failure leaves renew() only, so a caller that must stop has to check for it.
    auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
    ASSERT_TRUE(pem);
    certificate = pem->certificate;
    ASSERT_TRUE(writeFile(cert(), pem->certificate, 0644));
    ASSERT_TRUE(writeFile(key(), pem->privateKey, 0600));
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }
  std::string certificate;

 private:
  std::filesystem::path dir_;
};

// The certificate a TLS client is shown on a new connection, as PEM.
std::string servedCertificate(std::uint16_t port) {
  // Declared first so that it is destroyed last: SSL_set_fd does not take over the descriptor, and
  // the SSL object must be gone before its owner. No verify mode is set on the context, so
  // OpenSSL's client default lets the handshake finish with a self-signed certificate.
  RawClient raw(port);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), raw.fd());
  // A failed handshake gives an empty string, which equals no certificate, so a caller that polls
  // simply tries again.
  if (SSL_connect(ssl.get()) != 1) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into the string before the
  // BIO is freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A relay client over TLS by hand: logs in, then can vanish with a reset.
class TlsRawClient {
 public:
  explicit TlsRawClient(std::uint16_t port) : raw_(port), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    SSL_set_fd(ssl_, raw_.fd());
  }
  ~TlsRawClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // For callers that need no more than the login: the session ends with this call, so later bytes
  // from the relay cannot be decoded. Pass a session of your own to go on reading.
  bool logIn(const tunnelnet::NodePrivateKey& key) {
    derp::ClientSession session(key, "127.0.0.1", false);
    return logIn(session);
  }
  // Carries bytes between the session and the TLS connection until the session counts as logged
  // in. Each turn first writes what the session has ready, then blocks for the relay's answer; a
  // closed connection, a TLS error or bytes the session rejects end it with false.
  bool logIn(derp::ClientSession& session) {
    if (SSL_connect(ssl_) != 1) return false;
    std::vector<std::uint8_t> buffer(16 * 1024);
    while (!session.loggedIn()) {
      auto out = session.takeOutput();
      if (!out.empty() && SSL_write(ssl_, out.data(), static_cast<int>(out.size())) <= 0) return false;
      int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0 || !session.receive(std::span(buffer.data(), static_cast<std::size_t>(n)))) return false;
    }
    return true;
  }
  // Everything the relay sends until it closes the connection.
  std::vector<std::uint8_t> readToEnd() {
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[4096];
    // A close and an error both end the loop, so the result is whatever arrived before either. It
    // blocks for as long as the relay keeps the connection open and silent.
    for (int n; (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
    return all;
  }
  // Closes with a reset: the relay's next write to it fails.
  void vanish() {
    // Lingering switched on with a time of zero makes the closing of the socket drop unsent data
    // and send a reset in place of an orderly end, so it is set before anything is shut down.
    linger hard{1, 0};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(raw_.fd(), SHUT_RDWR);
  }

 private:
  // The order matters: ssl_ is created from ctx_, and raw_ outlives both because the destructor's
  // body frees them before members are destroyed.
  RawClient raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

// GoogleTest builds a new fixture for each test, so every test has its own certificate files, and
// renewing or breaking them does not reach the next one.
class RelayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhosts::insideTestNamespace()) GTEST_SKIP() << "needs the private test network namespace";
  }

  // The options come by value, so the caller's copy stays as it was and can start a second server.
  // With tls the server gets the file paths, not the contents, which is why renew() rewrites the
  // same files.
  std::unique_ptr<RunningServer> startServer(ServerOptions options = {}, bool tls = false) {
    if (tls) {
      options.certFile = certs_.cert();
      options.keyFile = certs_.key();
    }
    return RunningServer::start(std::move(options));
  }

  // Returns after the client has connected, so a login count of 1 later means it never had to
  // reconnect. The plain argument must be the opposite of the server's tls. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  TestClient client(const RunningServer& server, bool plain) {
    auto c = startTestClient(server.region(), plain);
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->client->waitConnected(within()));
    return std::move(*c);
  }

  // One packet each way between a and b.
  void exchange(TestClient& a, TestClient& b, const std::string& label) {
    SCOPED_TRACE(label);
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      // Packets of earlier exchanges stay counted, so the wait is for one more: with 2 already
      // there, it asks for 3.
      std::size_t before = to->inbox->packetCount();
      // The random suffix keeps a packet from an earlier exchange with the same label from passing
      // for this one.
      auto text = textBytes(label + " " + toHex(*randomBytes(4)));
      // A refused send is tried again, and the loop ends at the first accepted one, so exactly one
      // new packet is expected below.
      ASSERT_TRUE(eventually([&] { return from->client->send(to->key.publicKey(), text).has_value(); }));
      auto got = to->inbox->packets(before + 1);
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().packet, text);
      EXPECT_EQ(got.back().peer, from->key.publicKey());
    }
  }

  CertificateFiles certs_;
};

TEST_F(RelayServer, ClientsExchangeOverTlsAndPlainTcpAndTheProbesAnswer) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto server = startServer({}, tls);
    ASSERT_TRUE(server);
    TestClient a = client(*server, !tls);
    TestClient b = client(*server, !tls);
    exchange(a, b, "hello");
    EXPECT_EQ(server->metrics()["clients"], 2);
    EXPECT_EQ(server->metrics()["home_clients"], 2);

    if (!tls) {
      // RawClient speaks plain TCP, so the probe is made only in the round without TLS.
      RawClient probe(server->port());
      ASSERT_TRUE(probe.send("GET /derp/probe HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string answer;
      for (auto bytes = probe.receive(); !bytes.empty(); bytes = probe.receive()) answer.append(bytes.begin(), bytes.end());
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      // The answer has to end with the blank line after the headers, so it carries no body.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    }
    a.client->close();
    b.client->close();
  }
}

// Each limit reached by a misbehaving client: it is dropped and counted, and the good pair
// keeps exchanging without a reconnect.
TEST_F(RelayServer, EachLimitDropsOnlyTheClientThatReachesIt) {
  // One row of the table: limit changes the default limits before the server starts, misbehave
  // breaks one of them, and reason names the drop counter that has to rise. Connections go into
  // raws so that they stay open until the row is finished.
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
    EXPECT_TRUE(raws.back()->logIn(session));
    return *raws.back();
  };
  const std::string upgrade = "GET /derp HTTP/1.1\r\nHost: x\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"too many clients", DropReason::TooManyClients, false, [](RelayLimits& l) { l.maxClients = 3; },
            [](RunningServer& s, auto& raws) {
              // The good pair holds two of the three places, this connection takes the last, and
              // the next is turned away. Neither sends anything, so the limit has to count
              // connections that have not logged in.
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"too many from one address", DropReason::TooManyFromAddress, false,
            [](RelayLimits& l) { l.maxClientsPerAddress = 2; },
            [](RunningServer& s, auto& raws) {
              // With two allowed per address, the third connection is the one closed.
              for (int i = 0; i < 3; ++i) raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"silent during the TLS handshake", DropReason::TlsHandshakeTimeout, true,
            [](RelayLimits& l) { l.tlsHandshakeDeadline = 500ms; },
            [](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"not speaking TLS", DropReason::TlsHandshakeFailed, true, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              raws.push_back(std::make_unique<RawClient>(s.port(), "127.0.0.2"));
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
              // The closing blank line completes the request head, so the relay can judge it
              // without waiting for more.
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
              // The frame itself is well formed and only its contents fail to open, so this counts
              // as a failed login and not as a bad frame.
              raws.back()->send(derp::encodeFrame(derp::FrameType::ClientInfo, std::vector<std::uint8_t>(100, 7)));
              EXPECT_TRUE(raws.back()->closedByPeer());
            }},
           {"a frame above the size limit", DropReason::FrameTooLarge, false, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              RawClient& raw = loggedIn(s, raws);
              // A type byte and a big-endian length of 0x00100000, which is 1,048,576, with no
              // body behind it: the relay has to refuse on the header alone.
              raw.send(std::vector<std::uint8_t>{0x04, 0, 0x10, 0, 0});
              EXPECT_TRUE(raw.closedByPeer());
            }},
           {"a malformed frame", DropReason::BadFrame, false, [](RelayLimits&) {},
            [&](RunningServer& s, auto& raws) {
              RawClient& raw = loggedIn(s, raws);
              // A DERP ping carries eight bytes, so three make a complete frame with an invalid
              // payload.
              raw.send(derp::encodeFrame(derp::FrameType::Ping, std::vector<std::uint8_t>{1, 2, 3}));
              EXPECT_TRUE(raw.closedByPeer());
            }},
           {"more bytes than its rate", DropReason::ByteRate, false,
            [](RelayLimits& l) {
              // The burst leaves room for the login and the good pair's small packets, but not for
              // a frame of 30,000 bytes. At 1000 bytes a second the missing 10,000 would take
              // about ten seconds to build up.
              l.bytesPerSecond = 1000;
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
              // All 100 frames go out in one send, so they arrive nearly together: the burst
              // covers 50, and 10 a second cannot make up the rest in time.
              for (int i = 0; i < 100; ++i) derp::appendFrame(many, derp::FrameType::KeepAlive, {});
              raw.send(many);
              EXPECT_TRUE(raw.closedByPeer());
            }},
       }) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    c.limit(options.limits);
    auto server = startServer(options, c.tls);
    ASSERT_TRUE(server);
    TestClient a = client(*server, !c.tls);
    TestClient b = client(*server, !c.tls);
    exchange(a, b, "before");
    // Under load a good client may have met a short deadline itself before it got in.
    std::uint64_t before = server->drops(c.reason);
    std::vector<std::unique_ptr<RawClient>> raws;
    c.misbehave(*server, raws);
    // Polled, because the client can see its connection closed before the counter is read as
    // raised.
    EXPECT_TRUE(eventually([&] { return server->drops(c.reason) > before; })) << server->metrics().dump();
    exchange(a, b, "after");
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
  // The flood must not trip the rate limits, or the flooder would be dropped before the sink's
  // queue is full.
  options.limits.bytesPerSecond = 0;
  options.limits.framesPerSecond = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  TestClient a = client(*server, true);
  TestClient b = client(*server, true);

  RawClient sink(server->port(), "127.0.0.2");
  // A small receive buffer lets the kernel take little on the sink's behalf, so the backlog soon
  // builds up in the relay's queue.
  int small = 4096;
  ::setsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  tunnelnet::NodePrivateKey sinkKey = *tunnelnet::generateNodePrivateKey();
  derp::ClientSession sinkSession(sinkKey, "127.0.0.1", false);
  ASSERT_TRUE(sink.logIn(sinkSession));
  RawClient flooder(server->port(), "127.0.0.3");
  derp::ClientSession flooderSession(*tunnelnet::generateNodePrivateKey(), "127.0.0.1", false);
  ASSERT_TRUE(flooder.logIn(flooderSession));
  EXPECT_TRUE(eventually([&] { return server->metrics()["clients"] == 4; }));

  std::vector<std::uint8_t> packet(60'000, 0xab);
  // The sink reads nothing after its login. The queue holds 262,144 bytes, so four packets of
  // 60,000 fit and a fifth does not; the loop sends more because the socket buffers swallow some
  // first.
  ASSERT_TRUE(eventually([&] {
    auto payload = derp::addressedPayload(sinkKey.publicKey(), packet);
    flooder.send(derp::encodeFrame(derp::FrameType::SendPacket, *payload));
    return server->metrics()["packet_drops"]["queue_full"] > 0;
  }));
  Json m = server->metrics();
  // The allowance of 1024 bytes is far below one packet, so a packet that would pass the limit
  // must be dropped whole and never queued first.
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
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tunnelnet::NodePrivateKey key = *tunnelnet::generateNodePrivateKey();
    TlsRawClient doomed(server->port());
    ASSERT_TRUE(doomed.logIn(key));
    // Results are ignored, since a refused send does not matter here. The first 50 packets leave
    // data on its way when the connection goes, and the 50 after it give the relay more to write
    // to a client that is gone.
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
  std::string first = certs_.certificate;
  EXPECT_EQ(servedCertificate(server->port()), first);

  // A failed ASSERT inside renew() leaves only that function; this wrapper makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(certs_.renew());
  ASSERT_NE(certs_.certificate, first);
  server->server().reloadCertificate();
  // Each try makes a new connection, so the check passes as soon as newcomers are shown the new
  // certificate, even if that is after the reload call has returned.
  EXPECT_TRUE(eventually([&] { return servedCertificate(server->port()) == certs_.certificate; }));
  exchange(a, b, "after the reload");
  EXPECT_EQ(a.client->loginCount(), 1);
  EXPECT_EQ(b.client->loginCount(), 1);

  // A broken file is refused and the certificate in use stays.
  ASSERT_TRUE(writeFile(certs_.cert(), "not a certificate", 0644));
  server->server().reloadCertificate();
  // Only a new handshake shows that the server still has a usable certificate; a and b finished
  // theirs earlier.
  TestClient c = client(*server, false);
  exchange(a, c, "after a failed reload");
  a.client->close();
  b.client->close();
  c.client->close();
}

TEST_F(RelayServer, AGracefulStopSendsClientsToTheRelayThatFollows) {
  ServerOptions options;
  // Reconnect after 20 ms and keep trying for 60,000 ms, the two values the watcher reads back
  // below.
  options.restartHint = {20, 60'000};
  auto server = startServer(options, true);
  ASSERT_TRUE(server);
  std::uint16_t port = server->port();
  TestClient a = client(*server, false);
  TestClient b = client(*server, false);
  exchange(a, b, "before the stop");
  TlsRawClient watcher(port);
  tunnelnet::NodePrivateKey watcherKey = *tunnelnet::generateNodePrivateKey();
  // Kept for the whole test, because the bytes read after the stop continue the stream this
  // session logged in on.
  derp::ClientSession session(watcherKey, "127.0.0.1", false);
  ASSERT_TRUE(watcher.logIn(session));

  server->stopAndWait();  // returns once every client was told and closed
  ASSERT_TRUE(session.receive(watcher.readToEnd()));
  std::vector<derp::RestartingMessage> told;
  for (const auto& event : session.takeEvents()) {
    if (auto* r = std::get_if<derp::RestartingReceived>(&event)) told.push_back(r->message);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].reconnectInMs, 20u);
  EXPECT_EQ(told[0].tryForMs, 60'000u);

  // The clients come back to the address they know, so the second relay has to listen on the first
  // one's port.
  options.port = port;
  auto next = startServer(options, true);
  ASSERT_TRUE(next);
  // The count of 2 is the first login plus one reconnect, made by the clients themselves without
  // help from the test.
  EXPECT_TRUE(eventually([&] { return a.client->loginCount() == 2 && b.client->loginCount() == 2; }));
  exchange(a, b, "after the restart");
  a.client->close();
  b.client->close();
}

}  // namespace
}  // namespace velon::relay
