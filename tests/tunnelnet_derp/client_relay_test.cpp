// Relay clients against the test relay on loopback, over plain TCP and (where the relay can
// serve it) TLS.

#include <gtest/gtest.h>

#include "relay.h"
#include "relay_harness.h"
#include "base/wake_clock.h"
#include "tunnelnet/derp/client_session.h"

namespace velon::tunnelnet::derp {
namespace {

using namespace testing;

// Runs each test body over both transports; the parameter is true for plain TCP and false for TLS.
// Every test gets its own relay from SetUp, and a test may stop or replace it midway.
class ClientRelayTest : public ::testing::TestWithParam<bool> {
 protected:
  bool plain() const { return GetParam(); }

  // A skip, or a fatal failure, in SetUp keeps the test body from running, so the bodies can use
  // relay_ without a null check.
  void SetUp() override {
    if (!plain() && !testrelay::tlsAvailable()) {
      GTEST_SKIP() << "the in-process test relay serves TLS on Linux only; Schannel is tested against the "
                      "Linux relay in the fixture test";
    }
    startRelay();
  }

  // Also called by tests to bring a relay back. Passing the earlier port lets clients that hold
  // the old region find it again. The new relay starts before the assignment destroys the one in
  // relay_, so a caller that reuses a port must reset relay_ first or the port is still taken.
  void startRelay(std::uint16_t port = 0, std::chrono::milliseconds keepAlive = testrelay::kKeepAliveInterval) {
    testrelay::RelayOptions options;
    options.tls = !plain();
    options.port = port;
    options.keepAliveInterval = keepAlive;
    auto relay = testrelay::Relay::start(options);
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
  }

  // Returns a client that has logged in. The fatal ASSERT macros need a void function, so failures
  // are recorded with EXPECT and a client that did not start comes back as an empty TestClient;
  // its client pointer must be checked before use where that matters.
  TestClient connect(std::optional<NodePrivateKey> key = {}, ClientTiming timing = fastTiming()) {
    auto client = startTestClient(relay_->region(), plain(), key, timing);
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return {};
    auto up = client->client->waitConnected(within());
    EXPECT_TRUE(up) << up.error().text();
    return std::move(*client);
  }

  // A node like the relay's whose port refuses connections (a relay that was there and stopped).
  Node deadNode() {
    Node dead = relay_->region().Nodes[0];
    dead.Name = "dead";
    testrelay::RelayOptions options;
    options.tls = !plain();
    auto gone = testrelay::Relay::start(options);
    EXPECT_TRUE(gone) << gone.error().text();
    // The port is copied while the relay still runs. The relay stops when gone leaves scope at the
    // return, and the port then belongs to nobody.
    if (gone) dead.DERPPort = (*gone)->port();
    return dead;
  }

  std::unique_ptr<testrelay::Relay> relay_;
};

TEST_P(ClientRelayTest, TwoClientsExchangePacketsBothWays) {
  TestClient a = connect();
  TestClient b = connect();
  ASSERT_TRUE(a.client && b.client);
  EXPECT_TRUE(relay_->isConnected(a.key.publicKey()));

  // Exactly the size limit, so it must pass; one byte more is refused by send() at the end of the
  // test.
  std::vector<std::uint8_t> biggest(kMaxPacketSize, 0xab);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a.client->send(b.key.publicKey(), textBytes("a to b " + std::to_string(i))));
  }
  ASSERT_TRUE(a.client->send(b.key.publicKey(), biggest));
  ASSERT_TRUE(b.client->send(a.key.publicKey(), textBytes("b to a")));

  // 50 numbered packets plus the biggest one. The loop compares by index, so it checks order as
  // well as content.
  auto atB = b.inbox->packets(51);
  ASSERT_EQ(atB.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(atB[i].peer, a.key.publicKey());
    EXPECT_EQ(atB[i].packet, textBytes("a to b " + std::to_string(i)));
  }
  EXPECT_EQ(atB[50].packet, biggest);
  auto atA = a.inbox->packets(1);
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(atA[0].peer, b.key.publicKey());
  EXPECT_EQ(atA[0].packet, textBytes("b to a"));

  EXPECT_FALSE(a.client->send(b.key.publicKey(), std::vector<std::uint8_t>(kMaxPacketSize + 1)));
}

TEST_P(ClientRelayTest, HearsWhenAPeerIsAbsentOrLeaves) {
  TestClient a = connect();
  TestClient b = connect();
  NodePublicKey nobody = generateNodePrivateKey().value().publicKey();
  ASSERT_TRUE(a.client->send(nobody, textBytes("anyone?")));
  auto gone = a.inbox->gone(1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].peer, nobody);
  EXPECT_EQ(gone[0].reason, PeerGoneReason::NotHere);

  ASSERT_TRUE(a.client->send(b.key.publicKey(), textBytes("hello")));
  // Waiting for the packet at b before closing keeps the close from overtaking it, which could
  // turn the expected Disconnected into NotHere.
  ASSERT_EQ(b.inbox->packets(1).size(), 1u);
  b.client->close();
  // The inbox keeps what it has already reported, so the second notice is asked for as a total of
  // two and read at index 1.
  gone = a.inbox->gone(2);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[1].peer, b.key.publicKey());
  EXPECT_EQ(gone[1].reason, PeerGoneReason::Disconnected);
}

TEST_P(ClientRelayTest, TheNewestConnectionOfAKeyWins) {
  TestClient a = connect();
  TestClient older = connect();
  TestClient newer = connect(older.key);
  ASSERT_TRUE(a.client->send(older.key.publicKey(), textBytes("first")));
  ASSERT_EQ(newer.inbox->packets(1).size(), 1u);
  EXPECT_EQ(older.inbox->packetCount(), 0u);

  // When the newest goes, the older connection takes over again.
  newer.client->close();
  std::vector<Received> got;
  // The relay may not have noticed the close yet, and a packet sent before then can be lost. So
  // the send is repeated, with 50 ms to arrive each time: 200 rounds give about 10 seconds.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    ASSERT_TRUE(a.client->send(older.key.publicKey(), textBytes("second")));
    got = older.inbox->packets(1, std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].packet, textBytes("second"));
}

TEST_P(ClientRelayTest, ReconnectsAfterTheRelayRestarts) {
  TestClient a = connect();
  TestClient b = connect();
  std::uint16_t port = relay_->port();
  // The old relay has to be gone before the new one can bind the same port.
  relay_.reset();
  startRelay(port);
  for (TestClient* c : {&a, &b}) {
    // A second login is what proves the reconnect. waitConnected() alone could succeed on the old
    // connection if the client had not yet noticed its loss. The loop allows 2000 waits of 10 ms,
    // about 20 seconds.
    for (int i = 0; i < 2000 && c->client->loginCount() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(c->client->loginCount(), 2);
    ASSERT_TRUE(c->client->waitConnected(within()));
  }
  ASSERT_TRUE(a.client->send(b.key.publicKey(), textBytes("after restart")));
  auto got = b.inbox->packets(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, textBytes("after restart"));
}

TEST_P(ClientRelayTest, AnswersThePingsOfTheRelay) {
  TestClient a = connect();
  Status pong = relay_->ping(within(), a.key.publicKey());
  EXPECT_TRUE(pong) << pong.error().text();
  // A key that never logged in has nobody to answer, so this ping has to fail; it shows that the
  // success above came from the client.
  EXPECT_FALSE(relay_->ping(within(), generateNodePrivateKey().value().publicKey()));
}

// Quick liveness timings: a ping after 100 ms of quiet, an answer within 200 ms.
ClientTiming quickPings() {
  // With these values a connection that falls silent is given up after roughly 300 ms: 100 ms
  // until the ping and 200 ms without an answer.
  ClientTiming timing = fastTiming();
  timing.pingAfterIdle = std::chrono::milliseconds(100);
  timing.pongTimeout = std::chrono::milliseconds(200);
  return timing;
}

// Polls for up to about 20 seconds and returns the outcome instead of asserting, so that the
// caller can stop the test with its own message. It accepts more logins than asked for; a test
// that needs an exact number compares loginCount() itself.
bool waitLogins(const Client& client, int n) {
  for (int i = 0; i < 2000 && client.loginCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return client.loginCount() >= n;
}

TEST_P(ClientRelayTest, ASilentConnectionIsFoundDeadByAnUnansweredPingAndReplaced) {
  // The relay's keepalives are a minute apart: only the client's own ping can tell.
  SilentSwitch silent;
  LogLines logs;
  auto a = startTestClient(relay_->region(), plain(), {}, quickPings(), &silent, logs.logger());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(a->client->waitConnected(within()));
  // Only after the login, since a connection that is silent from the start could not complete it.
  silent.silence();
  ASSERT_TRUE(waitLogins(*a->client, 2)) << "the silent connection was never replaced";
  std::string lost = logs.waitFor("msg=\"relay connection lost\"");
  // The 200ms in the text is the pongTimeout of quickPings(); the two have to change together.
  EXPECT_NE(lost.find("no answer from the relay for 200ms after a ping"), std::string::npos) << lost;
}

// Answer limits long enough that a pong slowed by a busy machine still counts: tests that show a
// sound connection kept wait for its answers, not for a time.
ClientTiming patientPings() {
  // Keeps the 100 ms idle time, so pings still come quickly, and raises just the wait for an
  // answer from 200 ms to 3 seconds.
  ClientTiming timing = quickPings();
  timing.pongTimeout = std::chrono::seconds(3);
  return timing;
}

TEST_P(ClientRelayTest, KeepsAConnectionThatAnswersItsPings) {
  // A client sends no ping while one waits for its answer: a second one answered on the first
  // connection means the first answer counted.
  AnswerBeforeThePingReturns quickAnswers;
  struct Case {
    const char* name;
    DialerWrapper* wrapper;
  };
  // The two cases differ in when the answer arrives relative to the client's own write call. In
  // the second it is handled while that write has not returned, so the client must already count
  // the ping as sent by then.
  for (const Case& c : {Case{"the answer after the write", nullptr},
                        Case{"the answer handled before the write returns", &quickAnswers}}) {
    SCOPED_TRACE(c.name);
    // A fresh relay for each case starts pingsAnswered() anew; otherwise the pings of the first
    // case would satisfy the wait of the second.
    startRelay();
    LogLines logs;
    auto a = startTestClient(relay_->region(), plain(), {}, patientPings(), c.wrapper, logs.logger());
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(a->client->waitConnected(within()));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); relay_->pingsAnswered() < 2;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "gave up after 20 s waiting for the client's second ping";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The zero wait adds a loss line to the failure message if one is already there, without
    // holding up the test.
    EXPECT_EQ(a->client->loginCount(), 1) << logs.waitFor("msg=\"relay connection lost\"", std::chrono::milliseconds(0));
    EXPECT_TRUE(a->client->connected());
  }
}

TEST_P(ClientRelayTest, ALateWakeUpChecksTheConnectionAtOnce) {
  // The idle ping is an hour away; a wake clock that jumps an hour ahead (a computer that slept,
  // a process that was stopped) brings the check forward.
  ClientTiming timing = quickPings();
  timing.pingAfterIdle = std::chrono::hours(1);
  // Shared with the clock function, which the client may call for as long as it keeps it, and
  // atomic because the test changes the value while the client may be reading it.
  auto jump = std::make_shared<std::atomic<std::int64_t>>(0);
  // Follows the real clock plus an offset in seconds. Raising the offset to 3600 makes an hour
  // seem to pass between two readings, as long as the idle time set above.
  timing.wakeClock = [jump] { return wakeClockNow() + std::chrono::seconds(*jump); };
  SilentSwitch silent;
  LogLines logs;
  auto a = startTestClient(relay_->region(), plain(), {}, timing, &silent, logs.logger());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(a->client->waitConnected(within()));
  silent.silence();
  // Three times the usual 100 ms idle time. The connection is already silent, yet the login count
  // must stay at 1, which ties the later replacement to the clock jump and not to an ordinary
  // ping.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a->client->loginCount(), 1) << "nothing prompted a check yet";
  *jump = 3600;
  ASSERT_TRUE(waitLogins(*a->client, 2)) << "the late wake-up did not lead to a check";
  EXPECT_FALSE(logs.waitFor("woke up late; checking the relay connection").empty());
}

// Walks one client through three checks and follows the login count: it stays at 1 after an
// answered probe, becomes 2 after an unanswered one and 3 after a redial. The idle ping is set to
// an hour so that the requested checks alone cause these changes.
TEST_P(ClientRelayTest, ACheckAskedForProbesOrReplacesTheConnection) {
  ClientTiming timing = patientPings();
  timing.pingAfterIdle = std::chrono::hours(1);
  SilentSwitch silent;
  LogLines logs;
  auto a = startTestClient(relay_->region(), plain(), {}, timing, &silent, logs.logger());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(a->client->waitConnected(within()));

  // A sound connection answers the probe and stays.
  a->client->checkConnection(Client::Check::Probe, "the network changed");
  EXPECT_FALSE(logs.waitFor("reason=\"the network changed\"").empty());
  // This wait also orders the steps: the probe must be over before the connection is silenced, or
  // the first probe would fail instead of the second.
  EXPECT_FALSE(logs.waitFor("msg=\"the relay connection answered the check\"").empty());
  EXPECT_EQ(a->client->loginCount(), 1);

  // A silent one does not.
  silent.silence();
  a->client->checkConnection(Client::Check::Probe, "the network changed");
  // The reason text is the same as for the first probe, so a log search could match the earlier
  // line. The login count cannot be confused that way.
  ASSERT_TRUE(waitLogins(*a->client, 2));

  // A redial replaces even a sound connection at once.
  ASSERT_TRUE(a->client->waitConnected(within()));
  a->client->checkConnection(Client::Check::Redial, "the computer woke up");
  ASSERT_TRUE(waitLogins(*a->client, 3));
  std::string lost = logs.waitFor("replaced at once: the computer woke up");
  EXPECT_FALSE(lost.empty());
}

TEST_P(ClientRelayTest, AProbeReplacesAConnectionWhoseRouteNowLeavesFromAnotherAddress) {
  // The connection says it comes from an address the route to the relay no longer uses, as
  // after a new address from the router.
  ClientTiming timing = patientPings();
  timing.pingAfterIdle = std::chrono::hours(1);
  SilentSwitch moved;
  // Set before the client starts, so the first connection already reports this address. It is
  // cleared before the probe, so the replacement reports its real one and the second probe finds
  // nothing to object to.
  moved.claimLocalAddress("192.0.2.7");
  LogLines logs;
  auto a = startTestClient(relay_->region(), plain(), {}, timing, &moved, logs.logger());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(a->client->waitConnected(within()));
  moved.claimLocalAddress("");
  a->client->checkConnection(Client::Check::Probe, "the network changed");
  ASSERT_TRUE(waitLogins(*a->client, 2));
  std::string lost = logs.waitFor("msg=\"relay connection lost\"");
  EXPECT_NE(lost.find("the relay is now reached from 127.0.0.1, not 192.0.2.7"), std::string::npos) << lost;
  // The new connection's route is its own: a probe keeps it.
  a->client->checkConnection(Client::Check::Probe, "the network changed again");
  // A reason different from the first probe's makes sure that this line belongs to the second one.
  EXPECT_FALSE(logs.waitFor("reason=\"the network changed again\"").empty());
  EXPECT_FALSE(logs.waitFor("msg=\"the relay connection answered the check\"").empty());
  EXPECT_EQ(a->client->loginCount(), 2);
}

TEST_P(ClientRelayTest, AClientWaitingToDialAgainDialsAtOnceWhenAsked) {
  // The relay is away and the wait between attempts is long; a check cuts the wait short.
  ClientTiming timing = fastTiming();
  // Both limits are an hour, so the wait after the failed attempt is an hour too. A login within
  // the test's time can then only come from the check.
  timing.backoffMin = std::chrono::hours(1);
  timing.backoffMax = std::chrono::hours(1);
  // Region and port are read before the relay is destroyed; the client needs the one and the
  // restarted relay the other.
  Region region = relay_->region();
  std::uint16_t port = relay_->port();
  relay_.reset();
  auto a = startTestClient(region, plain(), {}, timing);
  ASSERT_TRUE(a) << a.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first attempt has failed
  startRelay(port);
  a->client->checkConnection(Client::Check::Probe, "the network changed");
  ASSERT_TRUE(a->client->waitConnected(within()));
}

TEST_P(ClientRelayTest, TheRelaySocketHasAUserTimeout) {
#ifdef __linux__
  Node node = relay_->region().Nodes[0];
  auto stream = plain() ? dialNodePlainForTests(within(), node) : dialNode(within(), node);
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->userTimeout(), kTcpUserTimeout);
#else
  GTEST_SKIP() << "Wine does not keep the Windows counterpart; the call that sets it is the same one";
#endif
}

// Plays the client's part by hand, because a Client would not let the test alter its login.
// ClientSession does no network work itself: takeOutput() gives the bytes to write and receive()
// takes the bytes that were read.
TEST_P(ClientRelayTest, RefusesALoginWithABadBox) {
  NodePrivateKey key = generateNodePrivateKey().value();
  Node node = relay_->region().Nodes[0];
  Context ctx = within();
  auto stream = plain() ? dialNodePlainForTests(ctx, node) : dialNode(ctx, node);
  ASSERT_TRUE(stream) << stream.error().text();
  ClientSession session(key, node.HostName, false);
  ASSERT_TRUE((*stream)->writeAll(ctx, session.takeOutput()));
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = (*stream)->readSome(ctx, buffer);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_TRUE(session.receive(std::span(buffer.data(), *n)));
    auto clientInfo = session.takeOutput();
    // What the relay sends may arrive in several pieces. Until the session has enough of it to
    // produce its reply there is nothing to write, so reading goes on.
    if (clientInfo.empty()) continue;
    clientInfo.back() ^= 1;  // breaks the box's tag check
    ASSERT_TRUE((*stream)->writeAll(ctx, clientInfo));
    break;
  }
  // The relay hangs up instead of answering with its server info.
  Status outcome;
  // Other bytes may still arrive before the hang-up. They are fed to the session, which must not
  // reach the logged-in state; the loop ends at the first failed read.
  for (;;) {
    auto n = (*stream)->readSome(ctx, buffer);
    if (!n) {
      outcome = fail(n.error());
      break;
    }
    ASSERT_TRUE(session.receive(std::span(buffer.data(), *n)));
    ASSERT_FALSE(session.loggedIn());
  }
  // A read also fails when the context runs out. This check tells a relay that hung up from one
  // that merely stayed quiet until the deadline.
  EXPECT_FALSE(ctx.done()) << "the relay kept the connection open";
  EXPECT_FALSE(relay_->isConnected(key.publicKey()));
}

TEST_P(ClientRelayTest, SendingNeedsALiveConnection) {
  TestClient a = connect();
  a.client->close();
  EXPECT_TRUE(is(a.client->send(a.key.publicKey(), textBytes("x")).error(), kClosed));

  // Copied before the relay goes away, so the client below starts with a valid region in which
  // nobody answers.
  Region nowhere = relay_->region();
  relay_.reset();
  auto lonely = startTestClient(nowhere, plain());
  ASSERT_TRUE(lonely);
  Status sent = lonely->client->send(lonely->key.publicKey(), textBytes("x"));
  ASSERT_FALSE(sent);
  // A client that is still trying reports "not connected", while the closed one above gave
  // kClosed, so callers can tell a passing state from a final one.
  EXPECT_NE(sent.error().text().find("not connected"), std::string::npos);
  EXPECT_TRUE(is(lonely->client->waitConnected(within(std::chrono::milliseconds(100))).error(), kDeadlineExceeded));
}

TEST_P(ClientRelayTest, SkipsStunOnlyNodesAndMovesPastDeadOnes) {
  Node live = relay_->region().Nodes[0];
  Node stunOnly = live;
  stunOnly.Name = "stun";
  // Still has the address and port of the live relay, so dialing it would succeed. A client that
  // failed to skip it would therefore log in there and log node=stun.
  stunOnly.STUNOnly = true;
  Node dead = deadNode();
  live.Name = "live";
  Region region = relay_->region();
  region.Nodes = {stunOnly, dead, live};

  // The logger holds its own references to the list and the mutex, so both last as long as the
  // logger does.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  ClientOptions options;
  options.privateKey = generateNodePrivateKey().value();
  options.region = region;
  options.timing = fastTiming();
  if (plain()) options.dial = dialNodePlainForTests;
  options.logger = Logger(
      [lines, mutex](std::string_view line) {
        std::lock_guard lock(*mutex);
        lines->emplace_back(line);
      },
      LogLevel::Debug);
  auto client = Client::start(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->waitConnected(within()));
  (*client)->close();
  std::lock_guard lock(*mutex);
  // One line for the dead node and one for the live one. Even at debug level the skipped node
  // leaves no line.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_NE((*lines)[0].find("msg=\"unable to connect to relay\""), std::string::npos) << (*lines)[0];
  EXPECT_NE((*lines)[0].find("node=dead"), std::string::npos) << (*lines)[0];
  EXPECT_NE((*lines)[1].find("msg=\"connected to relay\""), std::string::npos) << (*lines)[1];
  EXPECT_NE((*lines)[1].find("node=live"), std::string::npos) << (*lines)[1];
  for (const std::string& line : *lines) {
    EXPECT_EQ(line.find("nodekey:"), std::string::npos) << "a key in the log: " << line;
  }
}

// A region of two relays that do not mesh: a client that meets its peer on the second relay is
// there. The first relay stops: the client moves to the second, and reaches a peer there. The
// first comes back: the client goes back to it once it has answered for the stable period, and
// the owner hears of the first loss only, not of the planned move.
TEST_P(ClientRelayTest, MovesToTheNextNodeAndBackToTheFirstOnceItStayedUp) {
  Region region = relay_->region();
  Node first = region.Nodes.at(0);
  // The nodes get names of their own because the log lines and events below are told apart by
  // name.
  first.Name = "first";
  std::unique_ptr<testrelay::Relay> second;
  {
    // Started directly, since startRelay() would replace the first relay in relay_, and this test
    // needs both at once.
    testrelay::RelayOptions options;
    options.tls = !plain();
    auto started = testrelay::Relay::start(options);
    ASSERT_TRUE(started) << started.error().text();
    second = std::move(*started);
  }
  Node secondNode = second->region().Nodes.at(0);
  secondNode.Name = "second";
  region.Nodes = {first, secondNode};

  struct Events {
    std::mutex mu;
    std::vector<ConnectionEvent> seen;
  };
  auto events = std::make_shared<Events>();
  LogLines lines;
  auto inbox = std::make_shared<Inbox>();
  ClientOptions options;
  options.privateKey = generateNodePrivateKey().value();
  options.region = region;
  options.timing = fastTiming();
  // A probe every 50 ms against a stable period of 300 ms: the first relay has to hold up for
  // about six probe intervals before the client returns to it.
  options.timing.nodeProbeInterval = std::chrono::milliseconds(50);
  options.timing.nodeStablePeriod = std::chrono::milliseconds(300);
  if (plain()) options.dial = dialNodePlainForTests;
  options.logger = lines.logger();
  options.onPacket = [inbox](const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
    inbox->addPacket(peer, packet);
  };
  options.onConnection = [events](const ConnectionEvent& event) {
    std::lock_guard lock(events->mu);
    events->seen.push_back(event);
  };
  // Taken now because the next statement moves options away.
  const NodePublicKey self = options.privateKey.publicKey();
  auto client = Client::start(std::move(options));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->waitConnected(within()));
  EXPECT_NE(lines.waitFor("node=first").find("msg=\"connected to relay\""), std::string::npos);

  // This peer knows the second relay alone. As the two relays do not mesh, a packet from it can
  // reach the client only if the client is on the second relay as well.
  auto peer = startTestClient(second->region(), plain());
  ASSERT_TRUE(peer) << peer.error().text();
  ASSERT_TRUE(peer->client->waitConnected(within()));

  std::uint16_t firstPort = relay_->port();
  relay_.reset();
  // Waiting for the line with the second relay's port comes before waitConnected(), which could
  // otherwise still be satisfied by the lost connection to the first.
  std::string moved = lines.waitFor("node=second host=127.0.0.1:" + std::to_string(second->port()));
  ASSERT_NE(moved.find("msg=\"connected to relay\""), std::string::npos) << "the client did not move to the second node";
  ASSERT_TRUE((*client)->waitConnected(within()));
  ASSERT_TRUE(peer->client->send(self, textBytes("on the second")));
  auto got = inbox->packets(1);
  ASSERT_EQ(got.size(), 1u) << "no packet from the peer on the second relay";
  EXPECT_EQ(got[0].packet, textBytes("on the second"));

  startRelay(firstPort);
  std::string back = lines.waitFor("going back to an earlier relay node");
  ASSERT_NE(back.find("node=first"), std::string::npos) << back;
  EXPECT_NE(back.find("from=second"), std::string::npos) << back;
  // The first relay sees the client again: its peer there reaches it.
  auto near = startTestClient(relay_->region(), plain());
  ASSERT_TRUE(near) << near.error().text();
  ASSERT_TRUE(near->client->waitConnected(within()));
  bool reached = false;
  // The line about going back does not show that the new login is finished, so early packets may
  // find nobody. Results of send() are ignored and the sending repeats for up to about 20 seconds.
  // The target is two packets because the inbox still holds the one from the second relay.
  for (int i = 0; i < 200 && !reached; ++i) {
    (void)near->client->send(self, textBytes("on the first"));
    reached = inbox->packets(2, std::chrono::milliseconds(100)).size() >= 2;
  }
  EXPECT_TRUE(reached) << "the client is not back on the first relay";

  std::vector<std::string> seen;
  {
    // The callback appends under this lock, and the client is still running while the list is
    // read.
    std::lock_guard lock(events->mu);
    for (const ConnectionEvent& e : events->seen) seen.push_back((e.connected ? "up " : "down ") + e.node);
  }
  // "up first" follows "up second" with no "down second" between them: a planned move is reported
  // as a new connection without a loss.
  EXPECT_EQ(seen, (std::vector<std::string>{"up first", "down first", "up second", "up first"}));
}

// The back-off waits between rounds over the region's nodes, not between one node and the next:
// a dead first node costs a client no wait (the back-off here would be a minute).
TEST_P(ClientRelayTest, ADeadNodeGivesWayToTheNextAtOnce) {
  Node dead = deadNode();
  Region region = relay_->region();
  region.Nodes.insert(region.Nodes.begin(), dead);
  ClientTiming timing = fastTiming();
  // Three times the 20 seconds allowed for the login below, so a client that backed off after the
  // dead node would miss the limit.
  timing.backoffMin = std::chrono::seconds(60);
  timing.backoffMax = std::chrono::seconds(60);
  auto client = startTestClient(region, plain(), std::nullopt, timing);
  ASSERT_TRUE(client) << client.error().text();
  auto up = client->client->waitConnected(within(std::chrono::seconds(20)));
  EXPECT_TRUE(up) << "no login at the second node within 20 s: " << up.error().text();
}

// Needs no relay and so stands outside the fixture. Start must fail straight away instead of
// handing out a client that could never connect; the error names the region by its RegionCode.
TEST(Client, RefusesARegionWithoutRelayNodes) {
  Region stunOnly{.RegionID = 1, .RegionCode = "stun"};
  stunOnly.Nodes.push_back(Node{.Name = "1a", .RegionID = 1, .HostName = "127.0.0.1", .STUNOnly = true});
  ClientOptions options;
  options.privateKey = generateNodePrivateKey().value();
  options.region = stunOnly;
  auto client = Client::start(options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "relay region stun has no relay node");
}

// The last argument turns the parameter into a readable suffix, so a test shows up as Plain or Tls
// and can be filtered by that name.
INSTANTIATE_TEST_SUITE_P(Transports, ClientRelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Plain" : "Tls"; });

}  // namespace
}  // namespace velon::tunnelnet::derp
