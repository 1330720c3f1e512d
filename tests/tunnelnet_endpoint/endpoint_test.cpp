#include "tunnelnet/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tunnelnet/netstack/errors.h"
#include "tunnelnet_endpoint/local_http_server.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/relay_tap.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace velon::tunnelnet {
namespace {

using namespace std::chrono_literals;
using testing::RelayTap;
using testing::TestRelay;

// Trusts a certificate for the rest of its life the way the system store would: OpenSSL reads
// SSL_CERT_FILE for each new connection.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& pem) {
    path_ = std::filesystem::temp_directory_path() /
            ("velon-trusted-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".pem");
    std::ofstream(path_) << pem;
    setEnvironment(path_.string());
  }
  ~TrustedCertificate() {
    setEnvironment(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;

 private:
  static void setEnvironment(const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv(("SSL_CERT_FILE=" + value.value_or("")).c_str());
#else
    if (value) {
      ::setenv("SSL_CERT_FILE", value->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
#endif
  }
  std::filesystem::path path_;
};

constexpr std::uint16_t kLinePort = 4100;
constexpr std::uint16_t kBulkPort = 4101;
constexpr std::uint16_t kUnservedPort = 4102;
constexpr std::size_t kBulkBytes = 1 << 20;

std::uint8_t patternByte(std::size_t i, std::uint8_t seed) { return static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8)); }

Status writePattern(Connection& conn, std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> chunk(7000);
  for (std::size_t sent = 0; sent < size;) {
    std::size_t n = std::min(chunk.size(), size - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(sent + i, seed);
    VELON_TRY(conn.write(std::span(chunk.data(), n)));
    sent += n;
  }
  return {};
}

// Reads to the end of the stream and checks every byte against the pattern.
Result<std::size_t> readPattern(Connection& conn, std::uint8_t seed) {
  std::vector<std::uint8_t> buffer(9000);
  std::size_t received = 0;
  for (;;) {
    auto n = conn.read(buffer);
    if (!n) {
      if (is(n.error(), kEndOfFile)) return received;
      return std::unexpected(n.error());
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (buffer[i] != patternByte(received + i, seed)) return fail("byte " + std::to_string(received + i) + " differs");
    }
    received += *n;
  }
}

Result<std::string> readLine(Connection& conn) {
  std::string line;
  std::uint8_t c = 0;
  while (line.empty() || line.back() != '\n') {
    VELON_TRY(conn.read(std::span(&c, 1)));
    line.push_back(static_cast<char>(c));
  }
  return line;
}

void echoLines(Connection& conn) {
  for (;;) {
    auto line = readLine(conn);
    if (!line || !conn.write(*line)) return;
  }
}

class EndpointThroughRelay : public ::testing::Test {
 protected:
  // The bridge's handler threads use bridge_ and the members below: close waits for them
  // before anything goes.
  ~EndpointThroughRelay() override {
    if (bridge_) (void)bridge_->close();
  }

  void SetUp() override {
    if (!testing::insideTestNamespace()) GTEST_SKIP() << testing::kNamespaceSkipReason;
    bridgeKey_ = generateNodePrivateKey().value();
    phoneKey_ = generateNodePrivateKey().value();
    psk_ = generatePresharedKey().value();
  }

  EndpointOptions common(const NodePrivateKey& key, const TestRelay& relay) {
    EndpointOptions options;
    options.privateKey = key;
    options.presharedKey = generatePresharedKey().value();
    options.region = relay.region;
    options.relayDialer = relay.dialer;
    options.relayTiming.backoffMin = 20ms;
    options.relayTiming.backoffMax = 200ms;
    options.dialTimeout = 10s;  // generous: Wine on a busy machine is slow
    options.wireguardTimers.rekeyTimeout = 300ms;
    options.wireguardTimers.rekeyTimeoutJitter = 10ms;
    return options;
  }

  std::unique_ptr<Endpoint> startBridge(const TestRelay& relay,
                                        const std::function<void(EndpointOptions&)>& adjust = {}) {
    EndpointOptions options = common(bridgeKey_, relay);
    options.presharedKey = psk_;
    options.admit = [this](const NodePublicKey& peer) {
      std::lock_guard lock(mu_);
      asked_.push_back(peer);
      return admitting_;
    };
    options.servedPorts = {{kLinePort, kBulkPort}, {kUnservedPort, kUnservedPort}};
    options.onConnection = [this](std::uint16_t port) -> ConnectionHandler {
      if (port == kLinePort) {
        return [this](Connection& conn) {
          if (destroyInHandler_) {
            // Not before the phone's dial has returned: a reset that overtakes the phone's own
            // wake-up fails its dial, as it would a socket's connect.
            dialReturned_.wait();
            bridge_.reset();  // the owner may drop the endpoint from one of its own handlers
            destroyed_.set_value();
            return;
          }
          auto peer = bridge_->peerFor(conn.remoteAddress());
          {
            std::lock_guard lock(mu_);
            seenPeers_.push_back(peer);
            connectionPeers_.push_back(conn.peer());
          }
          handlerStarted_.notify_all();
          echoLines(conn);
        };
      }
      if (port == kBulkPort) {
        return [](Connection& conn) {
          std::thread writer([&] { (void)writePattern(conn, kBulkBytes, 2); });
          auto received = readPattern(conn, 1);
          writer.join();
          if (received && *received == kBulkBytes) (void)conn.write(std::string_view("ok\n"));
        };
      }
      return {};  // kUnservedPort is listened on but has no handler
    };
    if (adjust) adjust(options);
    auto bridge = Endpoint::start(Context::background(), std::move(options));
    EXPECT_TRUE(bridge) << bridge.error().text();
    if (!bridge) return nullptr;
    // A phone's first handshake should not race the bridge's login to the relay.
    auto connected = (*bridge)->waitConnected(Context::background().withTimeout(20s));
    EXPECT_TRUE(connected) << connected.error().text();
    return std::move(*bridge);
  }

  std::unique_ptr<Endpoint> startPhone(const TestRelay& relay, const NodePrivateKey& key,
                                       const std::function<void(EndpointOptions&)>& adjust = {}) {
    EndpointOptions options = common(key, relay);
    if (adjust) adjust(options);
    auto phone = Endpoint::start(Context::background(), std::move(options));
    EXPECT_TRUE(phone) << phone.error().text();
    return phone ? std::move(*phone) : nullptr;
  }
  std::unique_ptr<Endpoint> startPhone(const TestRelay& relay) { return startPhone(relay, phoneKey_); }

  void expectEcho(Endpoint& phone, const std::string& line) {
    auto conn = phone.dial(Context::background(), bridge_->addressText(), kLinePort);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->write(line));
    auto echoed = readLine(**conn);
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(*echoed, line);
  }

  std::size_t askedCount() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }

  bool waitHandlersStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return handlerStarted_.wait_for(lock, 20s, [&] { return connectionPeers_.size() >= n; });
  }

  NodePrivateKey bridgeKey_, phoneKey_;
  PresharedKey psk_;
  std::unique_ptr<Endpoint> bridge_;
  std::mutex mu_;
  bool admitting_ = true;
  std::vector<NodePublicKey> asked_;
  std::vector<std::optional<NodePublicKey>> seenPeers_;
  std::vector<NodePublicKey> connectionPeers_;
  std::condition_variable handlerStarted_;
  bool destroyInHandler_ = false;
  std::promise<void> dialDone_;
  std::shared_future<void> dialReturned_ = dialDone_.get_future().share();
  std::promise<void> destroyed_;
};

TEST_F(EndpointThroughRelay, ExchangesLinesAndAMegabyteEachWay) {
  auto relay = TestRelay::tls();
  if (!relay && relay.error().text() == testing::kNoFixtureRelay) GTEST_SKIP() << testing::kNoFixtureRelay;
  ASSERT_TRUE(relay) << relay.error().text();
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);

  auto conn = phone->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->remoteAddress(), bridge_->tunnelAddress());
  EXPECT_EQ((*conn)->localAddress(), phone->tunnelAddress());
  for (const std::string& line : std::vector<std::string>{"hello bridge\n", std::string(3000, 'x') + "\n", "again\n"}) {
    ASSERT_TRUE((*conn)->write(line));
    auto echoed = readLine(**conn);
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(*echoed, line);
  }
  ASSERT_TRUE((*conn)->close());

  auto bulk = phone->dial(Context::background(), bridge_->addressText(), kBulkPort);
  ASSERT_TRUE(bulk) << bulk.error().text();
  std::thread writer([&] {
    EXPECT_TRUE(writePattern(**bulk, kBulkBytes, 1));
    EXPECT_TRUE((*bulk)->closeWrite());
  });
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buffer(8192);
  for (;;) {
    auto n = (*bulk)->read(buffer);
    if (!n) {
      EXPECT_TRUE(is(n.error(), kEndOfFile)) << n.error().text();
      break;
    }
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
  writer.join();
  ASSERT_EQ(all.size(), kBulkBytes + 3);
  for (std::size_t i = 0; i < kBulkBytes; ++i) {
    ASSERT_EQ(all[i], patternByte(i, 2)) << "byte " << i;
  }
  EXPECT_EQ(std::string(all.end() - 3, all.end()), "ok\n");  // the bridge got our megabyte intact

  // The handler found the phone behind the connection, and behind its remote address.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(seenPeers_.empty());
  EXPECT_EQ(seenPeers_.front(), phoneKey_.publicKey());
  EXPECT_EQ(connectionPeers_.front(), phoneKey_.publicKey());
  EXPECT_EQ(asked_, std::vector<NodePublicKey>{phoneKey_.publicKey()});
}

TEST_F(EndpointThroughRelay, ServesOnlyPortsWithAHandler) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);
  for (std::uint16_t port : {kUnservedPort, std::uint16_t{80}}) {
    auto conn = phone->dial(Context::background(), bridge_->addressText(), port);
    if (conn) {
      // Accepted by the stack and reset at once: the first read fails.
      std::uint8_t byte;
      EXPECT_FALSE((*conn)->read(std::span(&byte, 1))) << port;
    } else if (port == kUnservedPort) {
      // The reset may also overtake the end of the handshake.
      EXPECT_TRUE(is(conn.error(), netstack::kConnectionReset) || is(conn.error(), netstack::kConnectionRefused))
          << conn.error().text();
    } else {
      EXPECT_TRUE(is(conn.error(), netstack::kConnectionRefused)) << conn.error().text();
    }
  }
  expectEcho(*phone, "still served\n");
}

TEST_F(EndpointThroughRelay, RefusedPeerGetsNoSession) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  admitting_ = false;
  bridge_ = startBridge(*relay);
  EndpointOptions options = common(phoneKey_, *relay);
  options.dialTimeout = 1s;
  auto phone = Endpoint::start(Context::background(), std::move(options));
  ASSERT_TRUE(phone && bridge_);
  auto conn = (*phone)->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(is(conn.error(), kDeadlineExceeded) || is(conn.error(), netstack::kConnectionTimedOut))
      << conn.error().text();
  EXPECT_GE(askedCount(), 1u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(asked_.front(), phoneKey_.publicKey());
  }
  // Not under mu_: admission, which takes it, may run at any moment (the phone keeps trying).
  EXPECT_FALSE(bridge_->peerFor(tunnelAddressFor(phoneKey_.publicKey())));
}

TEST_F(EndpointThroughRelay, DisconnectCutsTheLivePeerAndTheNextHandshakeIsJudgedAfresh) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);

  auto conn = phone->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->write(std::string_view("one\n")));
  ASSERT_TRUE(readLine(**conn));
  std::uint32_t phoneAddress = phone->tunnelAddress();
  EXPECT_EQ(bridge_->peerFor(phoneAddress), phoneKey_.publicKey());
  EXPECT_EQ(askedCount(), 1u);

  {
    std::lock_guard lock(mu_);
    admitting_ = false;
  }
  bridge_->disconnect(phoneKey_.publicKey());
  EXPECT_FALSE(bridge_->peerFor(phoneAddress));
  // The live connection is cut: the bridge's reset reaches the phone before the session goes,
  // so the phone learns it at once instead of waiting out a deadline.
  (*conn)->setReadDeadline(Connection::Clock::now() + 5s);
  (void)(*conn)->write(std::string_view("two\n"));
  auto after = readLine(**conn);
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), netstack::kConnectionReset)) << after.error().text();

  // The phone starts over; the bridge asks its admission callback again and now refuses.
  EXPECT_EQ(phone->peerFor(bridge_->tunnelAddress()), bridgeKey_.publicKey());
  phone->disconnect(bridgeKey_.publicKey());
  EXPECT_FALSE(phone->peerFor(bridge_->tunnelAddress())) << "the dialed address is forgotten too";
  auto refused = phone->dial(Context::background().withTimeout(1500ms), bridge_->addressText(), kLinePort);
  EXPECT_FALSE(refused);
  EXPECT_GE(askedCount(), 2u);

  {
    std::lock_guard lock(mu_);
    admitting_ = true;
  }
  phone->disconnect(bridgeKey_.publicKey());
  expectEcho(*phone, "welcome back\n");
  EXPECT_EQ(bridge_->peerFor(phoneAddress), phoneKey_.publicKey());
}

TEST_F(EndpointThroughRelay, ReconnectsAfterTheRelayRestarts) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);
  expectEcho(*phone, "before\n");

  ASSERT_TRUE(relay->restart());
  // Both ends log in again by themselves; the WireGuard sessions outlive the relay connection.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(relay->relay->isConnected(bridgeKey_.publicKey()) && relay->relay->isConnected(phoneKey_.publicKey()))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "endpoints did not reconnect";
    std::this_thread::sleep_for(10ms);
  }
  expectEcho(*phone, "after\n");
}

TEST_F(EndpointThroughRelay, PeerLookupKnowsOnlyPeersWithSessions) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);
  std::uint32_t phoneAddress = phone->tunnelAddress();
  EXPECT_FALSE(bridge_->peerFor(phoneAddress));
  expectEcho(*phone, "hi\n");
  EXPECT_EQ(bridge_->peerFor(phoneAddress), phoneKey_.publicKey());
  EXPECT_FALSE(bridge_->peerFor(phoneAddress + 1));
  EXPECT_FALSE(bridge_->peerFor(bridge_->tunnelAddress()));
  EXPECT_EQ(phone->peerFor(bridge_->tunnelAddress()), bridgeKey_.publicKey());
}

TEST_F(EndpointThroughRelay, CloseEndsRunningHandlersAndIsFinal) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);
  auto conn = phone->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->write(std::string_view("x\n")));
  ASSERT_TRUE(readLine(**conn));
  // The bridge's handler is blocked in a read; close must end it and wait for it.
  EXPECT_TRUE(bridge_->close());
  EXPECT_TRUE(bridge_->close());
  auto again = phone->dial(Context::background().withTimeout(500ms), bridge_->addressText(), kLinePort);
  EXPECT_FALSE(again);
  EXPECT_TRUE(phone->close());
  auto closed = phone->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), kClosed)) << closed.error().text();
}

TEST_F(EndpointThroughRelay, ConcurrentDialsToAnotherRelayShareOneClientOfIt) {
  // Both relays carry the same region ID; only their nodes tell them apart.
  auto home = TestRelay::local();
  auto other = TestRelay::local();
  ASSERT_TRUE(home && other);
  ASSERT_EQ(home->region.RegionID, other->region.RegionID);
  bridge_ = startBridge(*other);
  std::mutex logMu;
  int relayLogins = 0;
  EndpointOptions options = common(phoneKey_, *home);
  options.log = [&](std::string_view message, const std::vector<LogAttr>&) {
    std::lock_guard lock(logMu);
    if (message.starts_with("relay connected")) ++relayLogins;
  };
  auto phone = Endpoint::start(Context::background(), std::move(options));
  ASSERT_TRUE(phone && bridge_);
  ASSERT_TRUE((*phone)->waitConnected(Context::background().withTimeout(20s)));

  constexpr int kDials = 6;
  std::vector<std::string> failures(kDials);
  {
    std::vector<std::jthread> dials;
    for (int i = 0; i < kDials; ++i) {
      dials.emplace_back([&, i] {
        auto conn = (*phone)->dial(Context::background(), bridge_->addressText(), kLinePort);
        if (!conn) failures[i] = conn.error().text();
      });
    }
  }
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  ASSERT_TRUE((*phone)->close());  // every relay client has reported by now
  std::lock_guard lock(logMu);
  EXPECT_EQ(relayLogins, 2) << "one client for the home relay and one for the bridge's";
}

TEST_F(EndpointThroughRelay, ClosingDuringADialEndsItAndWaitsForIt) {
  auto home = TestRelay::local();
  auto gone = TestRelay::local();
  ASSERT_TRUE(home && gone);
  derp::Region unreachable = gone->region;
  gone->relay->stop();  // the dial's new relay client keeps trying in vain

  std::mutex mu;
  std::condition_variable cv;
  bool trying = false;
  bool destroyed = false;
  bool loggedAfterClose = false;
  EndpointOptions options = common(phoneKey_, *home);
  options.log = [&](std::string_view message, const std::vector<LogAttr>&) {
    std::lock_guard lock(mu);
    if (destroyed) loggedAfterClose = true;
    if (message.find("unable to connect to relay") != std::string_view::npos) trying = true;
    cv.notify_all();
  };
  auto started = Endpoint::start(Context::background(), std::move(options));
  ASSERT_TRUE(started) << started.error().text();
  std::unique_ptr<Endpoint> phone = std::move(*started);
  Endpoint* raw = phone.get();

  auto target = generateNodePrivateKey().value().publicKey();
  std::string text = formatAddress(Address{target, psk_, tunnelAddressFor(target), {unreachable}});
  std::optional<Result<std::unique_ptr<Connection>>> result;
  std::thread dialer([&] { result = raw->dial(Context::background(), text, kLinePort); });
  {
    std::unique_lock lock(mu);
    // The dial is waiting for its relay (bounded, so that a dial that never gets there fails
    // the test instead of hanging it).
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return trying; }));
  }
  phone.reset();  // closes: the dial ends first, then everything it started
  {
    std::lock_guard lock(mu);
    destroyed = true;
  }
  dialer.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(is(result->error(), kClosed)) << result->error().text();
  std::lock_guard lock(mu);
  EXPECT_FALSE(loggedAfterClose);
}

TEST_F(EndpointThroughRelay, ConcurrentClosesBothReturnWhenAllIsDone) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> loggedAfterClose{false};
  EndpointOptions options = common(phoneKey_, *relay);
  options.log = [&](std::string_view, const std::vector<LogAttr>&) {
    if (closeReturned) loggedAfterClose = true;
  };
  auto phone = Endpoint::start(Context::background(), std::move(options));
  ASSERT_TRUE(phone) << phone.error().text();
  ASSERT_TRUE((*phone)->waitConnected(Context::background().withTimeout(20s)));
  {
    std::vector<std::jthread> closers;
    for (int i = 0; i < 2; ++i) {
      closers.emplace_back([&] {
        EXPECT_TRUE((*phone)->close());
        closeReturned = true;  // either close: the relay client must be done by now
      });
    }
  }
  EXPECT_FALSE(loggedAfterClose);
}

TEST_F(EndpointThroughRelay, AHandlerMayDestroyItsEndpoint) {
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  destroyInHandler_ = true;
  bridge_ = startBridge(*relay);
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);
  std::string text = bridge_->addressText();
  auto conn = phone->dial(Context::background(), text, kLinePort);
  dialDone_.set_value();
  ASSERT_TRUE(conn) << conn.error().text();
  destroyed_.get_future().wait();
  // The handler's thread finishes on state of its own; the phone sees its connection end.
  (*conn)->setReadDeadline(Connection::Clock::now() + 5s);
  std::uint8_t byte;
  EXPECT_FALSE((*conn)->read(std::span(&byte, 1)));
}

TEST_F(EndpointThroughRelay, ProbesANodeKnownOnlyByItsAddress) {
  auto relay = TestRelay::tls();
  if (!relay && relay.error().text() == testing::kNoFixtureRelay) GTEST_SKIP() << testing::kNoFixtureRelay;
  ASSERT_TRUE(relay) << relay.error().text();
  derp::Node node = relay->region.Nodes.front();
  node.HostName.clear();
  node.IPv4 = "127.0.0.1";
  EXPECT_TRUE(measureRelayNode(Context::background(), node));
}

TEST_F(EndpointThroughRelay, ReportsTheHomeRelayOnceItsSessionIsUpAndEachFailedAttempt) {
  auto relay = TestRelay::tls();
  if (!relay && relay.error().text() == testing::kNoFixtureRelay) GTEST_SKIP() << testing::kNoFixtureRelay;
  ASSERT_TRUE(relay) << relay.error().text();
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "certificate checked (the relay's is self-signed)" : "certificate not checked");
    struct Reports {
      std::mutex mu;
      std::condition_variable changed;
      int connected = 0;
      std::vector<std::string> failures;
    } reports;
    EndpointOptions options = common(bridgeKey_, *relay);
    if (checked) derp::keepCertificateChecks(*options.region);
    options.onHomeRelay = [&reports](const HomeRelayReport& report) {
      std::lock_guard lock(reports.mu);
      if (report.connected) ++reports.connected;
      if (report.failure) reports.failures.push_back(report.region + ": " + report.failure->text());
      reports.changed.notify_all();
    };
    auto endpoint = Endpoint::start(Context::background(), std::move(options));
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    {
      std::unique_lock lock(reports.mu);
      ASSERT_TRUE(reports.changed.wait_for(lock, 30s, [&] { return reports.connected > 0 || !reports.failures.empty(); }));
      if (checked) {
        // Attempts follow one another on one thread: the first report is the refusal.
        EXPECT_EQ(reports.connected, 0);
        ASSERT_FALSE(reports.failures.empty());
        EXPECT_TRUE(reports.failures.front().starts_with(relay->region.RegionCode + ": ")) << reports.failures.front();
        EXPECT_NE(reports.failures.front().find("certificate verify failed"), std::string::npos)
            << reports.failures.front();
      } else {
        EXPECT_EQ(reports.connected, 1);
        EXPECT_TRUE(reports.failures.empty()) << reports.failures.front();
      }
    }
    ASSERT_TRUE((*endpoint)->close());
  }
}

TEST_F(EndpointThroughRelay, ChoosesItsRegionFromTheRelayList) {
  auto relay = TestRelay::tls();
  if (!relay && relay.error().text() == testing::kNoFixtureRelay) GTEST_SKIP() << testing::kNoFixtureRelay;
  ASSERT_TRUE(relay) << relay.error().text();
  derp::RelayList list;
  list.Regions[relay->region.RegionID] = relay->region;
  // A region whose relay does not answer, and an avoided one that would.
  derp::Region silent = relay->region;
  silent.RegionID = 2;
  silent.RegionCode = "silent";
  silent.Nodes.front().HostName = "127.0.0.1";
  silent.Nodes.front().IPv4 = "127.0.0.1";
  silent.Nodes.front().DERPPort = 1;  // nothing listens on port 1 in this namespace
  list.Regions[2] = silent;
  derp::Region avoided = relay->region;
  avoided.RegionID = 3;
  avoided.RegionCode = "avoided";
  avoided.Avoid = true;
  list.Regions[3] = avoided;
  testing::LocalHttpServer server([&](const std::string&) { return testing::LocalResponse{200, derp::toWireJson(list)}; });

  // The list marks its relays InsecureForTests, which a list may not do: their certificate is
  // checked all the same. The relay's self-signed one is trusted here the way the system store
  // would trust it; the Windows build meets the fixture's relay, whose certificate it cannot
  // trust, so there a probe that knows which relay answers stands in for the measurement.
  std::optional<TrustedCertificate> trusted;
  RelayProbe probe;
  if (relay->relay) {
    trusted.emplace(relay->relay->certificatePem());
  } else {
    probe = [port = relay->region.Nodes.front().DERPPort](const Context&, const derp::Node& node)
        -> std::optional<std::chrono::nanoseconds> {
      if (node.DERPPort == port) return 5ms;
      return std::nullopt;
    };
  }
  auto checked = [](derp::Region region) {
    derp::keepCertificateChecks(region);
    return region;
  };

  struct Case {
    int preferred;
    int want;
  };
  for (const auto& c : {Case{0, relay->region.RegionID}, Case{2, 2}, Case{3, 3}, Case{77, relay->region.RegionID}}) {
    EndpointOptions options = common(bridgeKey_, *relay);
    options.region.reset();
    options.relayListURL = server.url("/derpmap.json");
    options.preferredRegionID = c.preferred;
    options.probe = probe;
    auto endpoint = Endpoint::start(Context::background(), std::move(options));
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    auto address = parseAddress((*endpoint)->addressText());
    ASSERT_TRUE(address) << address.error().text();
    ASSERT_EQ(address->regions.size(), 1u);
    EXPECT_EQ(address->regions.front().RegionID, c.want) << "preferred " << c.preferred;
    ASSERT_TRUE(list.Regions.at(c.want).Nodes.front().InsecureForTests);
    EXPECT_EQ(address->regions.front(), checked(list.Regions.at(c.want)));
  }

  EndpointOptions none = common(bridgeKey_, *relay);
  none.region.reset();
  none.relayListURL = server.url("/derpmap.json");
  none.probe = probe;
  list.Regions.erase(relay->region.RegionID);
  auto failed = Endpoint::start(Context::background(), std::move(none));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "choose relay region: no relay region answered");
}

TEST_F(EndpointThroughRelay, PhonesSharingATunnelAddressAreServedApart) {
  // 22-bit addresses collide; a phone can search for a key whose address is another's.
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  NodePrivateKey intruderKey = generateNodePrivateKey().value();
  NodePublicKey bridgePublic = bridgeKey_.publicKey();
  const std::uint32_t shared = tunnelAddressFor(phoneKey_.publicKey());
  auto collide = [&](EndpointOptions& o) {
    o.addressFor = [bridgePublic, shared](const NodePublicKey& key) {
      return key == bridgePublic ? tunnelAddressFor(key) : shared;
    };
  };
  bridge_ = startBridge(*relay, collide);
  auto victim = startPhone(*relay, phoneKey_, collide);
  auto intruder = startPhone(*relay, intruderKey, collide);
  ASSERT_TRUE(bridge_ && victim && intruder);
  ASSERT_EQ(victim->tunnelAddress(), intruder->tunnelAddress());

  expectEcho(*victim, "victim\n");
  auto kept = victim->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_TRUE(kept) << kept.error().text();
  expectEcho(*intruder, "intruder\n");
  expectEcho(*victim, "victim again\n");
  {
    std::lock_guard lock(mu_);
    std::vector<NodePublicKey> want = {phoneKey_.publicKey(), phoneKey_.publicKey(), intruderKey.publicKey(),
                                       phoneKey_.publicKey()};
    EXPECT_EQ(connectionPeers_, want) << "each connection knows its own peer";
  }
  EXPECT_FALSE(bridge_->peerFor(shared)) << "the address alone names neither";

  // Cutting the intruder off leaves the victim's connection alone.
  bridge_->disconnect(intruderKey.publicKey());
  ASSERT_TRUE((*kept)->write(std::string_view("still here\n")));
  (*kept)->setReadDeadline(Connection::Clock::now() + 10s);
  auto echoed = readLine(**kept);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, "still here\n");
  EXPECT_EQ(bridge_->peerFor(shared), phoneKey_.publicKey());
}

TEST_F(EndpointThroughRelay, OnlyAnAuthenticMessageMovesARouteToAnotherRelay) {
  // The phone is at home on one relay and reaches the bridge through the bridge's: it has two
  // relay clients. Through its home relay, someone claims to be the bridge and sends junk.
  auto home = TestRelay::local();
  auto away = TestRelay::local();
  ASSERT_TRUE(home && away);
  bridge_ = startBridge(*away);
  auto phone = startPhone(*home);
  ASSERT_TRUE(bridge_ && phone);
  ASSERT_TRUE(phone->waitConnected(Context::background().withTimeout(20s)));
  auto conn = phone->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->write(std::string_view("before\n")));
  ASSERT_TRUE(readLine(**conn));

  // A relay can name any sender; here a client of the home relay logs in with the bridge's key.
  std::atomic<int> impostorReceived{0};
  derp::ClientOptions impostorOptions;
  impostorOptions.privateKey = bridgeKey_;
  impostorOptions.region = home->region;
  impostorOptions.dial = home->dialer;
  impostorOptions.homeRelay = false;
  impostorOptions.onPacket = [&](const NodePublicKey&, std::span<const std::uint8_t>) { ++impostorReceived; };
  auto impostor = derp::Client::start(std::move(impostorOptions));
  ASSERT_TRUE(impostor) << impostor.error().text();
  ASSERT_TRUE((*impostor)->waitConnected(Context::background().withTimeout(20s)));
  std::vector<std::uint8_t> transport(64, 0x5a);
  transport[0] = 4;  // a transport message that names no session of the phone's
  transport[1] = transport[2] = transport[3] = 0;
  std::vector<std::uint8_t> initiation(148, 0xa5);
  initiation[0] = 1;
  initiation[1] = initiation[2] = initiation[3] = 0;
  for (const auto& junk : {transport, initiation}) ASSERT_TRUE((*impostor)->send(phoneKey_.publicKey(), junk));
  // The relay forwards in order: once the impostor hears itself, the junk is queued to the
  // phone, and once the phone answers a ping after it, the phone has handled it.
  ASSERT_TRUE((*impostor)->send(bridgeKey_.publicKey(), std::vector<std::uint8_t>{0}));
  for (auto deadline = std::chrono::steady_clock::now() + 20s; impostorReceived.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(home->relay->ping(Context::background().withTimeout(20s), phoneKey_.publicKey()));

  ASSERT_TRUE((*conn)->write(std::string_view("after\n")));
  (*conn)->setReadDeadline(Connection::Clock::now() + 10s);
  auto echoed = readLine(**conn);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, "after\n");
  EXPECT_EQ(impostorReceived.load(), 1) << "the phone's traffic went to the impostor";
}

TEST_F(EndpointThroughRelay, AConnectionOpenedWhileThePeerIsCutOffIsCutToo) {
  // The disconnect is held up while it sends its first resets (the peer's sessions still
  // known), and the phone opens a connection just then.
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  RelayTap tap;
  // Keepalives soon after data, so that the phone renews its session soon after the bridge
  // forgot it; the bridge's keepalive also keeps the phone from starting a handshake meanwhile.
  auto quickKeepalives = [](EndpointOptions& o) { o.wireguardTimers.keepaliveTimeout = 3s; };
  bridge_ = startBridge(*relay, [&](EndpointOptions& o) {
    quickKeepalives(o);
    o.relayDialer = tap.dialer(relay->dialer);
  });
  auto phone = startPhone(*relay, phoneKey_, quickKeepalives);
  ASSERT_TRUE(bridge_ && phone);

  auto first = phone->dial(Context::background(), bridge_->addressText(), kLinePort);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(waitHandlersStarted(1));
  std::thread cutting([&] {
    tap.holdNextWriteOfThisThread();
    bridge_->disconnect(phoneKey_.publicKey());
  });
  bool held = tap.waitHeld(20s);
  std::uint64_t before = tap.bytesRead();
  std::optional<Result<std::unique_ptr<Connection>>> late;
  // Only a dial that completes before the disconnect has ended opened its connection during it:
  // one still waiting then is given up, since the phone, still admitted, may renew its session
  // and have its SYN answered by a new connection, which is the phone's to have.
  Context dialContext = Context::background().withTimeout(20s);
  std::thread dialing([&] { late = phone->dial(dialContext, bridge_->addressText(), kLinePort); });
  // The phone's SYN (the smallest relay frame with a tunnel packet) has reached the bridge.
  constexpr std::uint64_t kSynFrame = 5 + 32 + 16 + 48 + 16;
  bool arrived = held && tap.waitRead(before, kSynFrame, 20s);
  tap.release();
  cutting.join();
  dialContext.cancel();
  dialing.join();
  ASSERT_TRUE(held) << "the disconnect sent no reset";
  ASSERT_TRUE(arrived) << "the phone's SYN did not reach the bridge";
  ASSERT_TRUE(late.has_value());
  if (!*late) return;  // the phone never completed it: nothing for the bridge to serve
  // The phone renews its session (it is still admitted) and goes on: the bridge must not serve it.
  auto& conn = **late;
  conn->setReadDeadline(Connection::Clock::now() + 20s);
  (void)conn->write(std::string_view("late\n"));
  auto echoed = readLine(*conn);
  EXPECT_FALSE(echoed) << "a connection opened during the disconnect was served after it";
}

TEST_F(EndpointThroughRelay, AdmissionMayWaitForALockTheOwnerHoldsWhileCallingTheEndpoint) {
  // The owner holds its lock and calls the endpoint while admission, which takes that lock,
  // is running: neither may wait for the other.
  auto relay = TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  std::promise<void> admissionEntered;
  std::atomic<bool> entered{false};
  bridge_ = startBridge(*relay, [&](EndpointOptions& o) {
    o.admit = [&](const NodePublicKey&) {
      if (!entered.exchange(true)) admissionEntered.set_value();
      std::lock_guard lock(mu_);
      return admitting_;
    };
  });
  auto phone = startPhone(*relay);
  ASSERT_TRUE(bridge_ && phone);
  std::uint32_t phoneAddress = phone->tunnelAddress();
  std::future<Result<std::unique_ptr<Connection>>> dial;
  std::future<std::optional<NodePublicKey>> lookup;  // outlives the lock, so a stuck one ends
  {
    std::unique_lock lock(mu_);
    dial = std::async(std::launch::async, [&] {
      return phone->dial(Context::background(), bridge_->addressText(), kLinePort);
    });
    ASSERT_EQ(admissionEntered.get_future().wait_for(20s), std::future_status::ready);
    lookup = std::async(std::launch::async, [&] { return bridge_->peerFor(phoneAddress); });
    EXPECT_EQ(lookup.wait_for(5s), std::future_status::ready) << "the endpoint waited for its admission callback";
  }
  auto conn = dial.get();
  EXPECT_TRUE(conn) << conn.error().text();
}

}  // namespace
}  // namespace velon::tunnelnet
