// Two stacks talking to each other through the simulated link.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>

#include "sim_network.h"
#include "tunnelnet/netstack/byte_order.h"

namespace velon::tunnelnet::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::LinkConditions;
using testing::SimNetwork;
using testing::patternBytes;
using testing::readAll;
using testing::readLine;
using testing::text;

// ConnectFailures relies on the next port up, 4101, having no listener and spells that number out
// in its expected error text, so changing this value means changing that string too.
constexpr std::uint16_t kListenPort = 4100;

// Collects accepted connections for the test thread.
class Acceptor {
 public:
  // The returned handler holds a bare pointer to this object, so the Acceptor must stay alive for
  // as long as a stack may still call it.
  AcceptHandler handler() {
    return [this](std::shared_ptr<Connection> c) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(c));
      changed_.notify_all();
    };
  }
  // Hands out connections in the order they were accepted. It returns null once the timeout passes
  // with nothing queued, so callers must check the result.
  std::shared_ptr<Connection> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a connection queued before this call is returned
    // at once, and a spurious wakeup does not end the wait early.
    if (!changed_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return nullptr;
    auto c = queue_.front();
    queue_.pop_front();
    return c;
  }

 private:
  // Guards queue_, which the handler fills on whichever thread the stack calls it from while the
  // test thread waits in next().
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Connection>> queue_;
};

// Polls about once a millisecond of real time, even when the network under test runs on a
// simulated clock. The predicate is called many times, possibly while stack threads are running,
// so it must be repeatable and must read only state that may be read concurrently.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}


// Either pointer may be null when open() failed, which is why the tests assert both before using
// them.
struct Pair {
  std::shared_ptr<Connection> client;  // on A
  std::shared_ptr<Connection> server;  // on B
};

// Connects from A to B and pairs the result with the connection B's listener accepted. A failed
// connect gives two nulls, and a missing accept gives a client with a null server. It uses EXPECT
// because a fatal ASSERT is only allowed in functions that return void.
Pair open(SimNetwork& net, Acceptor& acceptor, std::uint16_t port = kListenPort) {
  auto client = net.a().connect(Context::background(), SimNetwork::kAddressB, port);
  EXPECT_TRUE(client) << (client ? "" : client.error().text());
  // Leaving here avoids reading the value of a failed result, and waiting ten seconds for an
  // accept that will not come.
  if (!client) return {};
  auto server = acceptor.next();
  EXPECT_NE(server, nullptr);
  return {*client, server};
}

// The acceptor is a fixture member while each SimNetwork is a local of the test body, so the
// network is destroyed first and the handler's pointer stays valid throughout.
class StackPair : public ::testing::Test {
 protected:
  // Port ranges include both ends, so the default opens exactly one port. A failed ASSERT in here
  // only leaves this helper; the calling test carries on and fails again when it connects.
  void listen(SimNetwork& net, std::vector<PortRange> ports = {{kListenPort, kListenPort}}) {
    ASSERT_TRUE(net.b().listen(std::move(ports), acceptor_.handler()));
  }
  Acceptor acceptor_;
};

// Walks one connection through its whole life: addresses, a line each way, a half-close from the
// client, a late answer, then full close and removal from both tables.
TEST_F(StackPair, HandshakeLinesBothWaysAndFinInBothDirections) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(server->remoteAddress(), SimNetwork::kAddressA);
  EXPECT_EQ(server->localEndpoint().port, kListenPort);
  EXPECT_EQ(client->remoteEndpoint(), (Ipv4Endpoint{SimNetwork::kAddressB, kListenPort}));
  EXPECT_EQ(server->remoteEndpoint(), client->localEndpoint());
  EXPECT_GE(client->localEndpoint().port, StackOptions::kEphemeralFirst);

  ASSERT_TRUE(client->write(text("{\"action\":\"info\"}\n")));
  EXPECT_EQ(readLine(*server), "{\"action\":\"info\"}\n");
  ASSERT_TRUE(server->write(text("{\"ok\":true}\n")));
  EXPECT_EQ(readLine(*client), "{\"ok\":true}\n");

  // The client finishes first; the server still answers after reading the EOF.
  ASSERT_TRUE(client->closeWrite());
  // readAll returns the bytes together with the error that stopped it, so an orderly end of stream
  // shows up as kEndOfFile and not as a missing error.
  auto fromClient = readAll(*server);
  EXPECT_TRUE(fromClient.data.empty());
  EXPECT_TRUE(is(*fromClient.error, kEndOfFile)) << fromClient.error->text();
  ASSERT_TRUE(server->write(text("late\n")));
  EXPECT_FALSE(client->write(text("x")));  // our write side is closed
  ASSERT_TRUE(server->close());
  auto fromServer = readAll(*client);
  EXPECT_EQ(fromServer.data, text("late\n"));
  EXPECT_TRUE(is(*fromServer.error, kEndOfFile));
  ASSERT_TRUE(client->close());
  // A second close is reported as kClosed instead of quietly succeeding.
  EXPECT_TRUE(is(client->close().error(), kClosed));

  // TIME-WAIT passes in simulated time and both tables empty.
  EXPECT_TRUE(eventually([&] { return net.a().connectionCount() == 0 && net.b().connectionCount() == 0; }));
  EXPECT_EQ(net.b().stats().connectionsAccepted, 1u);
  EXPECT_EQ(net.a().stats().connectionsOpened, 1u);
}

// Runs both directions at full volume at the same time. The two patterns are built from different
// seeds, so bytes delivered to the wrong side would not compare equal.
TEST_F(StackPair, OneMebibyteEachWayArrivesIntact) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  const Bytes up = patternBytes(1 << 20, 1);
  const Bytes down = patternBytes(1 << 20, 2);
  // The task shares ownership of the connection but only refers to the data, so the byte vectors
  // must outlive the returned future. Closing the write side at the end is what lets the peer's
  // readAll finish.
  auto send = [](std::shared_ptr<Connection> c, const Bytes& data) {
    return std::async(std::launch::async, [c, &data] {
      auto n = c->write(data);
      EXPECT_TRUE(n) << n.error().text();
      EXPECT_TRUE(c->closeWrite());
    });
  };
  auto upDone = send(client, up);
  auto downDone = send(server, down);
  // The server is drained on its own thread while this one drains the client. Reading one side
  // after the other could leave a writer blocked on full buffers, and the get() calls below would
  // then hang.
  auto atServer = std::async(std::launch::async, [&] { return readAll(*server, 3000); });
  auto atClient = readAll(*client, 70000);
  upDone.get();
  downDone.get();
  auto received = atServer.get();
  EXPECT_TRUE(received.data == up) << "server got " << received.data.size() << " bytes";
  EXPECT_TRUE(atClient.data == down) << "client got " << atClient.data.size() << " bytes";
  EXPECT_TRUE(is(*received.error, kEndOfFile));
  EXPECT_TRUE(is(*atClient.error, kEndOfFile));
}

// The name becomes the suffix of the generated test name, so it must be unique and use only
// letters, digits and underscores.
struct Impairment {
  const char* name;
  LinkConditions conditions;
};

class ImpairedLink : public StackPair, public ::testing::WithParamInterface<Impairment> {};

TEST_P(ImpairedLink, DataArrivesIntactBothWays) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  // Set only after open(), so the handshake runs on the default link and the impairment hits the
  // data, the acknowledgements and the closing exchange.
  net.setConditions(GetParam().conditions);
  const Bytes up = patternBytes(200 * 1024, 3);
  const Bytes down = patternBytes(150 * 1024, 4);
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE(client->write(up));
    EXPECT_TRUE(client->closeWrite());
  });
  // The server answers only after it has read the client's end of stream, so the whole download
  // travels over a half-closed connection.
  auto serverSide = std::async(std::launch::async, [&] {
    auto got = readAll(*server);
    EXPECT_TRUE(server->write(down));
    EXPECT_TRUE(server->closeWrite());
    return got;
  });
  auto atClient = readAll(*client);
  writer.get();
  auto atServer = serverSide.get();
  EXPECT_TRUE(atServer.data == up) << "server got " << atServer.data.size();
  EXPECT_TRUE(atClient.data == down) << "client got " << atClient.data.size();
  ASSERT_TRUE(atClient.error);
  EXPECT_TRUE(is(*atClient.error, kEndOfFile)) << atClient.error->text();
}

// Each case has its own fixed seed. The combined case uses milder values than the single ones, for
// example a loss of 0.03 against 0.05 and a delay of 20 ms against 150 ms.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ImpairedLink,
    ::testing::Values(Impairment{"loss", {.loss = 0.05, .seed = 11}},
                      Impairment{"duplication", {.duplicate = 0.2, .seed = 12}},
                      Impairment{"reordering", {.reorder = 0.2, .seed = 13}},
                      Impairment{"long_delay", {.delay = 150ms, .seed = 14}},
                      Impairment{"everything", {.loss = 0.03, .duplicate = 0.05, .reorder = 0.1,
                                                .delay = 20ms, .seed = 15}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sequence number of a TCP packet with data, if it is one.
std::optional<std::uint32_t> dataSeq(std::span<const std::uint8_t> packet) {
  // An IPv4 header and a TCP header without options take 20 bytes each, so a longer packet carries
  // payload or TCP options. The tests using this install their filters after the handshake, which
  // keeps a SYN with options from being counted as data.
  if (packet.size() <= 40) return std::nullopt;
  // The sequence number starts 4 bytes into the TCP header, and that header starts at byte 20,
  // hence 24.
  return load32(packet.data() + 24);
}

TEST_F(StackPair, LostSegmentIsRetransmitted) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  std::mutex m;
  std::vector<std::uint32_t> seen;
  bool dropped = false;
  // A filter that returns true drops the packet. The sequence number is recorded before that
  // decision, so the lost copy is in the list as well.
  net.setFilter([&](bool fromA, std::span<const std::uint8_t> p) {
    auto seq = dataSeq(p);
    if (!fromA || !seq) return false;
    std::lock_guard lock(m);
    seen.push_back(*seq);
    // Assigns and returns true in one step: the first data packet is dropped and later ones pass.
    if (!dropped) return dropped = true;
    return false;
  });
  ASSERT_TRUE(client->write(text("command\n")));
  // Blocks until the retransmission gets through, so both copies have been recorded by the time
  // the list is examined.
  EXPECT_EQ(readLine(*server), "command\n");
  std::lock_guard lock(m);
  // One lost original and one resend. The two must carry the same sequence number, since the same
  // bytes are sent again. This has to be an ASSERT because the next line indexes both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(StackPair, GivesUpAfterBoundedRetriesAndResets) {
  TcpConfig config;
  config.maxRetransmissions = 4;
  SimNetwork net(config);
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  std::atomic<int> dataPackets{0};
  std::atomic<bool> sawReset{false};
  // Cuts the link in one direction only: B can still reach A, but nothing A sends is delivered.
  // The counters are updated before the drop, so they show what A tried to send.
  net.setFilter([&](bool fromA, std::span<const std::uint8_t> p) {
    if (fromA && dataSeq(p)) ++dataPackets;
    // Byte 33 is the TCP flags byte, 20 bytes of IPv4 header plus 13. The limit is 40 here and not
    // above it, because a reset needs no payload.
    if (fromA && p.size() >= 40 && (p[33] & tcpflag::kRst)) sawReset = true;
    return fromA;  // nothing from A arrives any more
  });
  // The write succeeds because it only queues the bytes; the failure surfaces later, in the read
  // below.
  ASSERT_TRUE(client->write(text("lost\n")));
  auto r = readAll(*client);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(is(*r.error, kConnectionTimedOut)) << r.error->text();
  // The first transmission plus four retransmissions, so five data packets in all.
  EXPECT_EQ(dataPackets.load(), 1 + config.maxRetransmissions);
  EXPECT_TRUE(eventually([&] { return sawReset.load(); }));
  // The error sticks to the connection: a later write reports the same timeout as the read did.
  EXPECT_TRUE(is(client->write(text("x")).error(), kConnectionTimedOut));
}

TEST_F(StackPair, ConnectFailures) {
  TcpConfig config;
  config.maxSynRetransmissions = 2;
  SimNetwork net(config);
  listen(net);

  // Nothing listens on 4101, so B refuses the attempt and connect fails without using up its
  // retries.
  auto refused = net.a().connect(Context::background(), SimNetwork::kAddressB, kListenPort + 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kConnectionRefused));
  EXPECT_EQ(refused.error().text(), "connect to 100.64.0.2:4101: connection refused");

  // Now the SYNs vanish before they reach B, so connect must run through its two retransmissions
  // and end in a timeout, although the port does have a listener.
  net.setFilter([](bool fromA, std::span<const std::uint8_t>) { return fromA; });
  auto blackHole = net.a().connect(Context::background(), SimNetwork::kAddressB, kListenPort);
  ASSERT_FALSE(blackHole);
  EXPECT_TRUE(is(blackHole.error(), kConnectionTimedOut)) << blackHole.error().text();
  // Neither failed attempt may leave an entry behind in the connection table.
  EXPECT_EQ(net.a().connectionCount(), 0u);
}

TEST_F(StackPair, ConnectEndsWithItsContext) {
  TcpConfig config;
  config.maxSynRetransmissions = 100000;  // only the context can end the attempt
  SimNetwork net(config);
  listen(net);
  // Drops everything in both directions, so no answer or reset can end the attempt either.
  net.setFilter([](bool, std::span<const std::uint8_t>) { return true; });
  auto ctx = Context::background().withTimeout(30ms);
  auto cancelled = net.a().connect(ctx, SimNetwork::kAddressB, kListenPort);
  ASSERT_FALSE(cancelled);
  // The error names the context's deadline, which tells this ending apart from the
  // kConnectionTimedOut of exhausted SYN retries.
  EXPECT_TRUE(is(cancelled.error(), kDeadlineExceeded)) << cancelled.error().text();
  EXPECT_EQ(net.a().connectionCount(), 0u);
}

TEST_F(StackPair, ReadAndWriteDeadlines) {
  TcpConfig config;
  // Both buffers are kept at 8 KiB so that the 100000-byte write further down cannot be taken in
  // whole while nobody reads.
  config.receiveBuffer = 8192;
  config.sendBuffer = 8192;
  SimNetwork net(config);
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);

  Bytes buffer(100);
  auto start = std::chrono::steady_clock::now();
  // Deadlines are points on the real steady clock, not on the simulated one. Because start is
  // taken first, the elapsed time checked below cannot fall short of 50 ms when the deadline is
  // honoured.
  server->setReadDeadline(start + 50ms);
  auto r = server->read(buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kTimeout));
  EXPECT_TRUE(isTimeout(r.error()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // A passed deadline fails even with data waiting; clearing it makes the data readable.
  ASSERT_TRUE(client->write(text("data\n")));
  server->setReadDeadline(std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(is(server->read(buffer).error(), kTimeout));
  server->setReadDeadline(std::nullopt);
  EXPECT_EQ(readLine(*server), "data\n");

  // Nobody reads at the server: the window and the send buffer fill, and write times out
  // saying how much it queued.
  client->setWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  Bytes big = patternBytes(100000);
  auto w = client->write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), kTimeout));
  // The number of bytes taken travels as a payload on the timeout error. It must be at least one
  // full send buffer, 8192, and less than the whole 100000.
  const PartialWrite* partial = findPayload<PartialWrite>(w.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_GE(partial->written, 8192u);
  EXPECT_LT(partial->written, big.size());

  // A deadline moved while a read is blocked takes effect at once.
  auto blocked = std::async(std::launch::async, [&] { return client->read(buffer); });
  // Gives the read time to block. If it starts late it meets a deadline that has already passed
  // and still returns kTimeout, so the result does not hang on the timing.
  std::this_thread::sleep_for(20ms);
  client->setReadDeadline(std::chrono::steady_clock::now());
  auto late = blocked.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), kTimeout));
}

TEST_F(StackPair, ContextEndsBlockedCalls) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  auto ctx = Context::background().withCancel();
  Bytes buffer(10);
  // The context is passed to this one read, so cancelling it must end the call without harming the
  // connection, as the exchange at the end shows.
  auto blocked = std::async(std::launch::async, [&] { return server->read(buffer, ctx); });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
  // The connection itself is fine.
  ASSERT_TRUE(client->write(text("after\n")));
  EXPECT_EQ(readLine(*server), "after\n");
}

TEST_F(StackPair, AbortResetsThePeer) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  Bytes buffer(10);
  auto blocked = std::async(std::launch::async, [&] { return server->read(buffer); });
  // There is no sleep before the abort, because the reset must be reported whether the read is
  // already blocked or begins afterwards.
  client->abort();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kConnectionReset)) << r.error().text();
  EXPECT_EQ(r.error().text(), "connection reset by peer");
  // The side that aborted sees kClosed, while the peer sees kConnectionReset on reads and writes
  // alike.
  EXPECT_TRUE(is(client->read(buffer).error(), kClosed));
  EXPECT_TRUE(is(server->write(text("x")).error(), kConnectionReset));
  EXPECT_TRUE(eventually([&] { return net.a().connectionCount() == 0 && net.b().connectionCount() == 0; }));
}

TEST_F(StackPair, CutOffPeerFailsItsConnections) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  // Called on B's stack, so B's own connection fails with kConnectionAborted, while A learns of it
  // through a reset.
  net.b().abortConnectionsWith(PeerId{});  // the only peer of a simulated link
  Bytes buffer(10);
  EXPECT_TRUE(is(server->read(buffer).error(), kConnectionAborted));
  EXPECT_TRUE(is(readAll(*client).error.value(), kConnectionReset));
}

TEST_F(StackPair, ZeroWindowStallsTheSenderWithoutGivingUp) {
  TcpConfig config;
  config.receiveBuffer = 4096;
  config.sendBuffer = 16384;
  config.maxRetransmissions = 3;  // far fewer than the probes sent while the window is shut
  SimNetwork net(config);
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  // 300 KiB is far more than the 4 KiB receive buffer and 16 KiB send buffer can hold together, so
  // the writer has to block until the server reads.
  const Bytes data = patternBytes(300 * 1024, 9);
  auto writer = std::async(std::launch::async, [&] {
    auto n = client->write(data);
    EXPECT_TRUE(n) << n.error().text();
    EXPECT_TRUE(client->closeWrite());
  });
  // Nobody reads for a while: simulated time runs on through many window probes.
  auto startSim = net.clock().now();
  // More than ten simulated minutes must pass, with at most 30 seconds of real time allowed for
  // it.
  ASSERT_TRUE(eventually([&] { return net.clock().now() - startSim > 10min; }, 30s));
  // The writer has neither finished nor failed: probing a shut window must not use up the limit of
  // three retransmissions.
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  auto got = readAll(*server, 1000);
  writer.get();
  EXPECT_TRUE(got.data == data) << "got " << got.data.size();
  EXPECT_TRUE(is(*got.error, kEndOfFile));
}

TEST_F(StackPair, CloseWithUnreadDataStillDeliversTheAnswer) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client->write(text("first\nsecond\n")));
  EXPECT_EQ(readLine(*server), "first\n");  // "second\n" stays unread
  ASSERT_TRUE(server->write(text("answer\n")));
  ASSERT_TRUE(server->close());
  ASSERT_TRUE(client->write(text("more after close\n")));  // dropped by the server, not reset
  ASSERT_TRUE(client->closeWrite());
  // Had the server answered the late data with a reset, this read could fail with kConnectionReset
  // and lose the answer.
  auto got = readAll(*client);
  EXPECT_EQ(got.data, text("answer\n"));
  EXPECT_TRUE(is(*got.error, kEndOfFile)) << got.error->text();
  EXPECT_TRUE(eventually([&] { return net.a().connectionCount() == 0 && net.b().connectionCount() == 0; }));
}

TEST_F(StackPair, SimultaneousCloseEndsBothSides) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  // Both sides finish before either has read the other's end of stream, so the two FINs may cross
  // on the link.
  ASSERT_TRUE(client->closeWrite());
  ASSERT_TRUE(server->closeWrite());
  EXPECT_TRUE(is(*readAll(*client).error, kEndOfFile));
  EXPECT_TRUE(is(*readAll(*server).error, kEndOfFile));
  // Nobody calls close() here. Dropping the last handles after both directions have ended must be
  // enough for the tables to empty.
  client.reset();
  server.reset();
  EXPECT_TRUE(eventually([&] { return net.a().connectionCount() == 0 && net.b().connectionCount() == 0; }));
}

TEST_F(StackPair, ClosingTheStackWakesEverything) {
  SimNetwork net;
  listen(net);
  auto [client, server] = open(net, acceptor_);
  ASSERT_TRUE(client && server);
  Bytes buffer(10);
  auto blocked = std::async(std::launch::async, [&] { return client->read(buffer); });
  std::this_thread::sleep_for(10ms);
  net.a().close();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kClosed));
  // After the stack is closed, its old connections and any new connect or listen all report
  // kClosed. The null handler in the listen call does not matter, as the call is turned down.
  EXPECT_TRUE(is(client->write(text("x")).error(), kClosed));
  EXPECT_TRUE(is(net.a().connect(Context::background(), SimNetwork::kAddressB, kListenPort).error(), kClosed));
  EXPECT_TRUE(is(net.a().listen({{1, 1}}, nullptr).error(), kClosed));
  // The peer learns of it from the reset.
  EXPECT_TRUE(is(*readAll(*server).error, kConnectionReset));
}

TEST_F(StackPair, PortRangesAndListenerConflicts) {
  SimNetwork net;
  listen(net, {{5000, 5002}, {6000, 6000}});
  // Overlaps the existing listener in port 5002 alone, which is enough to reject the request. The
  // next two calls try a reversed range and an empty list.
  EXPECT_FALSE(net.b().listen({{5002, 5010}}, nullptr));
  EXPECT_FALSE(net.b().listen({{10, 9}}, nullptr));
  EXPECT_FALSE(net.b().listen({}, nullptr));
  for (std::uint16_t port : {5000, 5001, 5002, 6000}) {
    auto [client, server] = open(net, acceptor_, port);
    ASSERT_TRUE(server) << port;
    EXPECT_EQ(server->localEndpoint().port, port);
  }
  // 5003 lies just past the first range and inside the rejected 5002 to 5010. A refusal shows that
  // the failed listen did not open the part that was free.
  auto refused = net.a().connect(Context::background(), SimNetwork::kAddressB, 5003);
  EXPECT_TRUE(is(refused.error(), kConnectionRefused));
}

TEST_F(StackPair, ManyShortExchanges) {
  SimNetwork net;
  listen(net);
  // Each round opens a new connection while earlier ones may still be winding down. The number in
  // the command would expose bytes that reached the wrong connection. The client is never closed
  // explicitly; its handle just goes out of scope.
  for (int i = 0; i < 50; ++i) {
    auto [client, server] = open(net, acceptor_);
    ASSERT_TRUE(client && server);
    std::string command = "command " + std::to_string(i) + "\n";
    ASSERT_TRUE(client->write(text(command)));
    EXPECT_EQ(readLine(*server), command);
    ASSERT_TRUE(server->write(text("ok\n")));
    ASSERT_TRUE(server->close());
    EXPECT_EQ(readLine(*client), "ok\n");
  }
}

// The default configuration: each stack runs its own timer thread in real time.
TEST(StackTimerThread, RetransmitsInRealTime) {
  TcpConfig config;
  // The waits are real here, so the timers are shortened: a resend comes after tens of
  // milliseconds, and TIME-WAIT ends well inside the ten seconds eventually() allows.
  config.initialRto = 30ms;
  config.minRto = 20ms;
  config.timeWait = 50ms;
  std::unique_ptr<Stack> a;
  std::unique_ptr<Stack> b;
  std::atomic<bool> dropNextData{true};
  StackOptions oa;
  oa.address = SimNetwork::kAddressA;
  oa.tcp = config;
  // Each output hands the packet straight to the other stack. The lambdas capture a and b by
  // reference while both are still null, which works because nothing is sent until connect, after
  // both have been created.
  oa.output = [&](std::span<const std::uint8_t> p, const PeerId&) {
    // The size is tested first, so a bare 40-byte packet does not use up the flag. The exchange
    // makes sure only one packet is dropped, even with several threads sending.
    if (p.size() > 40 && dropNextData.exchange(false)) return;
    b->deliver(p);
  };
  StackOptions ob = oa;
  ob.address = SimNetwork::kAddressB;
  ob.output = [&](std::span<const std::uint8_t> p, const PeerId&) { a->deliver(p); };
  a = std::move(Stack::create(oa).value());
  b = std::move(Stack::create(ob).value());
  Acceptor acceptor;
  ASSERT_TRUE(b->listen({{kListenPort, kListenPort}}, acceptor.handler()));
  auto client = a->connect(Context::background(), SimNetwork::kAddressB, kListenPort);
  ASSERT_TRUE(client);
  auto server = acceptor.next();
  ASSERT_TRUE(server);
  ASSERT_TRUE((*client)->write(text("again\n")));
  EXPECT_EQ(readLine(*server), "again\n");
  // Confirms that a packet really was dropped; otherwise the line could have arrived without any
  // retransmission.
  EXPECT_FALSE(dropNextData.load());
  ASSERT_TRUE((*client)->close());
  ASSERT_TRUE(server->close());
  EXPECT_TRUE(eventually([&] { return a->connectionCount() == 0 && b->connectionCount() == 0; }));
  // Both stacks are closed while both objects still exist, because either one's output may call
  // deliver on the other.
  a->close();
  b->close();
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
