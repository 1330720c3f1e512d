// velon-relay's server on loopback against what the internet may send it: clients behind a
// proxy counted by the address its PROXY header names, the figures kept off the public port, a
// dual-stack listener, connection floods refused before the handshake, logs within a budget,
// the TLS groups the relay chooses, and freed memory given back after a storm.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/log_budget.h"
#include "relay/server_harness.h"
#include "server/openssl_x25519.h"
#include "support/child_process.h"

namespace velon::relay {
namespace {

using namespace testing;
namespace derp = tunnelnet::derp;

class RelayServerLimits : public RelayServerFixture {};

// The whole answer to a plain request, or nothing when the relay refused the connection.
std::string request(std::uint16_t port, std::string_view text, const char* source = "127.0.0.1") {
  RawClient raw(port, source);
  if (!raw.connected() || !raw.send(text)) return {};
  std::string answer;
  for (auto bytes = raw.receive(); !bytes.empty(); bytes = raw.receive()) answer.append(bytes.begin(), bytes.end());
  return answer;
}

// A client logged in through a proxy on loopback that names it with a PROXY header.
bool logInThroughProxy(RawClient& proxy, std::string_view header) {
  if (!proxy.send(header)) return false;
  derp::ClientSession session(*tunnelnet::generateNodePrivateKey(), "127.0.0.1", false);
  return proxy.logIn(session);
}

std::string proxyLine(const std::string& client) { return "PROXY TCP4 " + client + " 127.0.0.1 40000 443\r\n"; }

TEST_F(RelayServerLimits, TheFiguresAreServedOnTheirOwnListenerAndNeverOnTheRelaysPort) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ASSERT_NE(server->server().metricsPort(), 0);
  EXPECT_TRUE(request(server->port(), "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 ")) << "not even to loopback";
  EXPECT_TRUE(request(server->port(), "GET /metrics.json HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
  std::string text = request(server->server().metricsPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_NE(text.find("\nvelon_relay_threads{role=\"login\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvelon_relay_connection_drops_total{reason=\"too_many_from_address\"} 0\n"), std::string::npos);
  std::string json = request(server->server().metricsPort(), "GET /metrics.json HTTP/1.1\r\n\r\n");
  auto body = parseJson(json.substr(json.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << json;
  EXPECT_EQ((*body)["forwarding_threads"], 2);

  ServerOptions none;
  none.metricsListen = "";
  auto quiet = startServer(none);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->server().metricsPort(), 0);
}

// Behind a proxy every connection comes from the proxy's address; its PROXY header names the
// client, and the per-address limit counts that.
TEST_F(RelayServerLimits, ClientsBehindAProxyAreCountedByTheAddressItsHeaderNames) {
  ServerOptions options;
  options.limits.maxClientsPerAddress = 2;
  options.proxies = *parseAddressRanges("127.0.0.1");
  auto server = startServer(options);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawClient>> raws;
  auto through = [&](const std::string& header) {
    raws.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.1"));
    return logInThroughProxy(*raws.back(), header);
  };
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(through(proxyLine("198.51.100." + std::to_string(i)))) << i;
  std::vector<std::uint8_t> v2 = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0, 12,
                                  203, 0, 113, 5, 127, 0, 0, 1, 0x9c, 0x40, 0x01, 0xbb};
  EXPECT_TRUE(through(std::string(v2.begin(), v2.end())));
  EXPECT_TRUE(through(proxyLine("203.0.113.5")));
  EXPECT_EQ(server->metrics()["clients"], 7);
  // A third from one client address is refused, wherever its proxy is.
  EXPECT_FALSE(through(proxyLine("203.0.113.5")));
  EXPECT_TRUE(eventually([&] { return server->drops(DropReason::TooManyFromAddress) == 1; }));

  // A proxy's connection without its header, and a header from anyone else, get nowhere.
  raws.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.1"));
  raws.back()->send("GET /derp/probe HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(raws.back()->closedByPeer());
  EXPECT_TRUE(eventually([&] { return server->drops(DropReason::BadProxyHeader) == 1; }));
  std::string spoofed = request(server->port(), proxyLine("192.0.2.9") + "GET /derp/probe HTTP/1.1\r\n\r\n", "127.0.0.2");
  EXPECT_TRUE(spoofed.starts_with("HTTP/1.1 400 ")) << spoofed;
  EXPECT_TRUE(request(server->port(), proxyLine("192.0.2.9") + "GET /derp/probe HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));
}

// On "::" an IPv4 client arrives as ::ffff:a.b.c.d and is still that IPv4 address: a proxy on
// 127.0.0.1 is recognised, and the limits count it with its IPv4 form.
TEST_F(RelayServerLimits, ADualStackListenerSeesIpv4ClientsAsIpv4) {
  ServerOptions options;
  options.listenHost = "::";
  options.limits.maxClientsPerAddress = 1;
  options.proxies = *parseAddressRanges("127.0.0.1");
  auto server = startServer(options);
  ASSERT_TRUE(server);
  RawClient proxied(server->port(), "127.0.0.1");
  EXPECT_TRUE(logInThroughProxy(proxied, proxyLine("198.51.100.1")));
  RawClient second(server->port(), "127.0.0.1");
  EXPECT_TRUE(logInThroughProxy(second, proxyLine("198.51.100.2"))) << "counted by the header's address";
  EXPECT_TRUE(request(server->port(), "GET /derp/probe HTTP/1.1\r\n\r\n", "127.0.0.3").starts_with("HTTP/1.1 200 OK"));
  RawClient held(server->port(), "127.0.0.4");
  ASSERT_TRUE(held.send("GET /derp HTTP/1.1\r\nUpgrade: DERP\r\n\r\n"));
  EXPECT_TRUE(request(server->port(), "GET /derp/probe HTTP/1.1\r\n\r\n", "127.0.0.4").empty()) << "one from 127.0.0.4";
}

// A flood of new connections from one address is refused at accept, before any TLS handshake
// is spent on it; other addresses and connected clients go on.
TEST_F(RelayServerLimits, NewConnectionsAboveTheirRateAreRefusedBeforeTheHandshake) {
  ServerOptions options;
  options.limits.connectionsPerSecondPerAddress = 1;
  options.limits.connectionsBurstPerAddress = 5;
  auto server = startServer(options, true);
  ASSERT_TRUE(server);
  TestClient a = client(*server, false);
  TestClient b = client(*server, false);
  std::uint64_t handshakes = server->metrics()["tls_handshakes"];
  auto started = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    RawClient raw(server->port(), "127.0.0.9");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), raw.fd());
    if (SSL_connect(ssl.get()) == 1) ++answered;
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(answered, 5 + 1 + seconds) << "the burst and what the rate let through since";
  EXPECT_GE(server->drops(DropReason::ConnectionRateFromAddress), static_cast<std::uint64_t>(30 - answered));
  // The relay counts a handshake once it has read the client's last message, which may be
  // after the client is done with it.
  EXPECT_TRUE(eventually([&] { return server->metrics()["tls_handshakes"] == handshakes + static_cast<std::uint64_t>(answered); }))
      << server->metrics()["tls_handshakes"] << " handshakes, " << answered << " answered after " << handshakes;
  exchange(a, b, "beside the flood");
  TestClient c = client(*server, false);
  exchange(a, c, "a newcomer from elsewhere");

  ServerOptions all;
  all.limits.connectionsPerSecond = 1;
  all.limits.connectionsBurst = 2;
  auto total = startServer(all);
  ASSERT_TRUE(total);
  // Ten connections from ten addresses, all made before any is asked for anything: the relay
  // accepts them faster than its rate refills, however slowly a busy machine then serves each.
  std::vector<std::unique_ptr<RawClient>> ten;
  for (int i = 0; i < 10; ++i) {
    std::string source = "127.0.1." + std::to_string(i + 1);
    ten.push_back(std::make_unique<RawClient>(total->port(), source.c_str()));
  }
  int served = 0;
  for (auto& raw : ten) {
    std::string answer;
    if (raw->send("GET /derp/probe HTTP/1.1\r\n\r\n")) {
      for (auto bytes = raw->receive(); !bytes.empty(); bytes = raw->receive()) answer.append(bytes.begin(), bytes.end());
    }
    served += answer.starts_with("HTTP/1.1 200") ? 1 : 0;
  }
  EXPECT_LT(served, 10);
  EXPECT_GE(total->drops(DropReason::ConnectionRate), 1u);
}

// One line per dropped client would let anyone write the relay's log: a burst gets through,
// then one a second, and the figures count the rest.
TEST_F(RelayServerLimits, DroppedClientsAreLoggedWithinABudget) {
  auto lines = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.logger = Logger(
      [lines](std::string_view line) {
        if (line.find("msg=\"dropped a client\"") != std::string_view::npos) ++*lines;
      },
      LogLevel::Debug);
  options.limits.connectionsPerSecondPerAddress = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    RawClient raw(server->port(), "127.0.0.2");
    raw.send("GET /derp HTTP/1.1\r\nUpgrade: DERP\r\n\r\n");
    raw.send(derp::encodeFrame(derp::FrameType::ClientInfo, std::vector<std::uint8_t>(100, 7)));
    EXPECT_TRUE(raw.closedByPeer());
  }
  EXPECT_TRUE(eventually([&] { return server->drops(DropReason::LoginFailed) == 200; }));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(*lines, 20 + 1 + seconds);
  EXPECT_GE(server->metrics()["log_lines_held_back"].get<int>(), 200 - *lines);
}

// A client is greeted on a login thread and served by a forwarding thread: it must be reachable
// from the moment it has heard that it is logged in.
TEST_F(RelayServerLimits, AClientIsReachableAsSoonAsItHearsItIsLoggedIn) {
  ServerOptions options;
  options.threads = 3;
  options.limits.connectionsPerSecondPerAddress = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  TestClient a = client(*server, true);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    RawClient raw(server->port(), "127.0.0.2");
    tunnelnet::NodePrivateKey key = *tunnelnet::generateNodePrivateKey();
    derp::ClientSession session(key, "127.0.0.1", false);
    ASSERT_TRUE(raw.logIn(session));
    auto text = textBytes("round " + std::to_string(round));
    ASSERT_TRUE(a.client->send(key.publicKey(), text).has_value());
    bool got = false;
    for (int reads = 0; reads < 20 && !got; ++reads) {
      auto bytes = raw.receive();
      ASSERT_FALSE(bytes.empty()) << "the relay sent nothing, or ended the connection";
      ASSERT_TRUE(session.receive(bytes));
      for (const auto& event : session.takeEvents()) {
        if (auto* p = std::get_if<derp::PacketReceived>(&event)) got = got || p->packet == text;
      }
    }
    EXPECT_TRUE(got);
  }
  EXPECT_EQ(server->metrics()["packet_drops"]["not_here"], 0);
}

// Two clients that exchange much, greeted onto different forwarding threads: one moves to the
// other's thread, and not a packet is lost on the way.
TEST_F(RelayServerLimits, PeersThatTalkEndUpOnOneThreadAndLoseNothing) {
  ServerOptions options;
  options.threads = 2;
  options.limits.framesPerSecond = 0;
  options.limits.bytesPerSecond = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  TestClient a = client(*server, true);
  TestClient b = client(*server, true);
  constexpr std::size_t kEach = 3000;
  for (std::size_t i = 0; i < kEach; ++i) {
    auto text = textBytes("packet " + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return a.client->send(b.key.publicKey(), text).has_value(); }));
    ASSERT_TRUE(eventually([&] { return b.client->send(a.key.publicKey(), text).has_value(); }));
    // A few in flight at a time, so that no queue on the way overflows.
    if (i % 100 == 99) {
      ASSERT_EQ(b.inbox->packets(i + 1).size(), i + 1);
      ASSERT_EQ(a.inbox->packets(i + 1).size(), i + 1);
    }
  }
  EXPECT_EQ(b.inbox->packets(kEach).size(), kEach);
  EXPECT_EQ(a.inbox->packets(kEach).size(), kEach);
  EXPECT_GE(server->metrics()["client_moves"].get<int>(), 1) << server->metrics().dump();
  EXPECT_EQ(server->metrics()["packet_drops"]["gone"], 0);
  exchange(a, b, "after the move");
}

// Out of descriptors, the relay refuses new connections at once instead of leaving them in the
// kernel's queue until their clients give up, says so in the log within its budget, and warned
// at start that its --max-clients was more than the limit allows.
TEST_F(RelayServerLimits, AtTheDescriptorLimitNewClientsAreRefusedAtOnce) {
  CertificateFiles scratch;  // a folder of its own for the port file
  std::string portFile = std::filesystem::path(scratch.cert()).parent_path() / "port";
  auto relay = testsupport::ChildProcess::spawn(
      {"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" \"$@\"", VELON_RELAY_PROGRAM, "run", "--plain", "--listen",
       "127.0.0.1", "--port", "0", "--hostname", "127.0.0.1", "--port-file", portFile, "--threads", "1",
       "--metrics-listen", "127.0.0.1:0", "--max-clients", "1000", "--max-clients-per-address", "1000",
       "--connections-per-second-per-address", "0", "--upgrade-timeout-ms", "120000"},
      {.output = testsupport::ChildOutput::Capture});
  ASSERT_TRUE(relay);
  bool warned = false, listening = false;
  for (int i = 0; i < 20 && !listening; ++i) {
    std::string line = relay->readLine(std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << "the relay said nothing within 30 s";
    warned = warned || line.find("--max-clients is more than the descriptor limit allows") != std::string::npos;
    listening = line.find("relay listening") != std::string::npos;
  }
  ASSERT_TRUE(listening);
  EXPECT_TRUE(warned);
  int port = 0;
  std::ifstream(portFile) >> port;
  ASSERT_GT(port, 0);
  // One client served from start to end before the flood. Under the sanitizers the relay's
  // first session must not be made at the limit: UBSan's check of an object's type, the first
  // time it meets that type, reads memory through a pipe, which a process without a free
  // descriptor cannot open, and then reports a wrong type. On a busy machine the relay's login
  // thread makes its sessions only after the accepting thread has taken every descriptor.
  ASSERT_TRUE(request(static_cast<std::uint16_t>(port), "GET /derp/probe HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(port), "127.0.0.2"));
  // Those beyond the limit hear at once that they are not served; the others stay.
  std::vector<bool> refused(clients.size(), false);
  auto countRefused = [&] {
    std::vector<pollfd> fds;
    for (auto& c : clients) fds.push_back({c->fd(), POLLIN | POLLRDHUP, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < fds.size(); ++i) refused[i] = refused[i] || (fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR));
    return std::count(refused.begin(), refused.end(), true);
  };
  EXPECT_TRUE(eventually([&] { return countRefused() >= 60 - 40; }, std::chrono::seconds(20)))
      << "refused: " << countRefused();
  EXPECT_GT(std::count(refused.begin(), refused.end(), false), 10) << "clients within the limit stay";

  // Room again once clients leave.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!refused[i]) clients[i].reset();
  }
  EXPECT_TRUE(eventually([&] {
    return request(static_cast<std::uint16_t>(port), "GET /derp/probe HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200");
  }));
  relay->signal(SIGTERM);
  int lines = 0;
  for (std::string line = relay->readLine(std::chrono::seconds(30)); !line.empty();
       line = relay->readLine(std::chrono::seconds(30))) {
    lines += line.find("out of descriptors") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(relay->wait(), 0);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(velon::kRefusalLogBurst) + 1);
}

int negotiatedGroup(std::uint16_t port, const char* groups) {
  RawClient raw(port);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_set1_groups_list(ctx.get(), groups) != 1) return -1;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), raw.fd());
  if (SSL_connect(ssl.get()) != 1) return 0;
  return SSL_get_negotiated_group(ssl.get());
}

// The key exchange is the relay's choice: X25519, else P-256, whatever the client would rather
// have and whatever the machine's OpenSSL configuration prefers.
TEST_F(RelayServerLimits, TheRelayChoosesTheTlsGroups) {
  auto server = startServer({}, true);
  ASSERT_TRUE(server);
  EXPECT_EQ(negotiatedGroup(server->port(), "P-384:X25519"), NID_X25519);
  EXPECT_EQ(negotiatedGroup(server->port(), "P-521:P-256"), NID_X9_62_prime256v1);
  EXPECT_EQ(negotiatedGroup(server->port(), "P-384"), 0) << "no group in common";
}

TEST(OpensslX25519, AgreesWithTheTunnelLibrarysX25519) {
  // RFC 7748, section 6.1.
  auto alice = *tunnelnet::parseNodePrivateKey("privkey:77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPublic = *tunnelnet::parseNodePublicKey("nodekey:de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = opensslX25519(alice.bytes, bobPublic.bytes);
  ASSERT_TRUE(shared);
  EXPECT_EQ(toHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  for (int i = 0; i < 20; ++i) {
    auto own = *tunnelnet::generateNodePrivateKey();
    auto peer = tunnelnet::generateNodePrivateKey()->publicKey();
    EXPECT_EQ(*opensslX25519(own.bytes, peer.bytes), *tunnelnet::x25519(own.bytes, peer.bytes));
  }
  EXPECT_FALSE(opensslX25519(alice.bytes, tunnelnet::Key32{})) << "a low-order point";
}

// After a storm of clients has gone, the relay gives the freed memory back (here: calls the
// trim it was given once the load has stopped growing).
TEST_F(RelayServerLimits, FreedMemoryGoesBackOnceAStormIsOver) {
  auto trims = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.memoryCheckInterval = std::chrono::milliseconds(20);
  options.memoryReturnSettle = std::chrono::milliseconds(200);
  options.freeHeapBytes = [] { return std::size_t{1} << 30; };
  options.trimHeap = [trims] { ++*trims; };
  options.limits.connectionsPerSecondPerAddress = 0;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  {
    std::vector<std::unique_ptr<RawClient>> storm;
    for (int i = 0; i < 100; ++i) {
      storm.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.2"));
      derp::ClientSession session(*tunnelnet::generateNodePrivateKey(), "127.0.0.1", false);
      ASSERT_TRUE(storm.back()->logIn(session));
    }
    EXPECT_TRUE(eventually([&] { return server->metrics()["clients"] == 100; }));
  }
  EXPECT_TRUE(eventually([&] { return server->metrics()["clients"] == 0 && *trims > 0; }))
      << "trims: " << *trims;
}

}  // namespace
}  // namespace velon::relay
