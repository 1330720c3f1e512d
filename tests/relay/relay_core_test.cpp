// The relay's protocol without sockets: requests, login, forwarding, notices and every limit.

#include <gtest/gtest.h>

#include "core/http_head.h"
#include "core/rate_limiter.h"
#include "core/region.h"
#include "core/send_queue.h"
#include "core/service_unit.h"
#include "relay/protocol_harness.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace derp = tunnelnet::derp;

// 256 MiB, or 268435456 bytes. The fixture passes default limits, so this has to equal the default
// memory budget of RelayLimits. The Prometheus check below spells the same number out as text, and
// both must change together.
constexpr std::size_t kDefaultBudget = 256 * 1024 * 1024;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds one complete wire frame. The arithmetic in the limit tests counts 5 bytes of header, a
// type byte and a four-byte length, in front of the payload.
std::vector<std::uint8_t> frame(derp::FrameType type, std::span<const std::uint8_t> payload) {
  return derp::encodeFrame(type, payload);
}

TEST(RequestHead, ReadsWhatTheRelayActsOn) {
  struct Case {
    const char* name;
    std::string head;
    bool ok;
    std::string target;
    bool upgrade;
    bool fastStart;
  };
  // Each head is passed without the blank line that ends it, since parseRequestHead sees only what
  // comes before. The fast start row also pins down that header names and the DERP value match in
  // any case and that spaces around the value are ignored. The POST row parses fine but does not
  // count as an upgrade.
  for (const Case& c : std::vector<Case>{
           {"upgrade", "GET /derp HTTP/1.1\r\nHost: r\r\nConnection: Upgrade\r\nUpgrade: DERP", true, "/derp", true, false},
           {"fast start", "GET /derp HTTP/1.1\r\nupgrade:  derp \r\nDerp-Fast-Start: 1", true, "/derp", true, true},
           {"upgrade needs GET", "POST /derp HTTP/1.1\r\nUpgrade: DERP", true, "/derp", false, false},
           {"query cut off", "GET /derp/probe?x=1 HTTP/1.0", true, "/derp/probe", false, false},
           {"no version", "GET /derp", false, "", false, false},
           {"HTTP/2", "GET / HTTP/2.0", false, "", false, false},
           {"relative target", "GET derp HTTP/1.1", false, "", false, false},
           {"header without colon", "GET / HTTP/1.1\r\nUpgrade DERP", false, "", false, false},
           {"control character", "GET /\x01 HTTP/1.1", false, "", false, false},
       }) {
    SCOPED_TRACE(c.name);
    auto head = parseRequestHead(c.head);
    ASSERT_EQ(head.has_value(), c.ok);
    // A rejected head leaves the optional empty, so the checks below must not dereference it. The
    // other columns of those rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->upgradeDerp, c.upgrade);
    EXPECT_EQ(head->fastStart, c.fastStart);
  }
}

TEST(RequestHead, ArrivesInPiecesAndKeepsWhatFollows) {
  RequestHeadReader reader(kMaxRequestHead);
  std::string all = "GET /derp HTTP/1.1\r\nUpgrade: DERP\r\n\r\nFRAMES";
  // Feeds one byte at a time up to and including the first CRLF of the terminator. Here find()
  // gives 33, so i runs from 0 to 34, and the remaining CRLF arrives in the next call. The end of
  // the head is thus split across two feeds, which a reader looking at only the newest piece would
  // miss.
  for (std::size_t i = 0; i + 1 < all.find("\r\n\r\n") + 3; ++i) {
    auto r = reader.feed(bytesOf(all.substr(i, 1)));
    // The result has two layers: the outer one says that no error occurred, the inner one whether
    // the head is complete.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << i;
  }
  auto done = reader.feed(bytesOf(all.substr(all.find("\r\n\r\n") + 2)));
  ASSERT_TRUE(done && *done);
  // Bytes after the blank line already belong to the frame stream. A client may send them in the
  // same segment as the request, so the reader has to hand them on.
  EXPECT_EQ(text({reader.rest().begin(), reader.rest().end()}), "FRAMES");

  RequestHeadReader small(64);
  // 119 bytes without a blank line against a limit of 64. The reader must fail while the head is
  // still incomplete, otherwise a client that never ends its head could make it buffer without
  // bound.
  auto tooLong = small.feed(bytesOf("GET / HTTP/1.1\r\nX: " + std::string(100, 'a')));
  EXPECT_FALSE(tooLong);
}

TEST(RateLimiter, AllowsTheBurstThenTheRate) {
  // 100 units per second with a burst of 300, and the bucket starts full.
  RateLimiter limiter(100, 300, kStart);
  EXPECT_TRUE(limiter.take(300, kStart));
  EXPECT_FALSE(limiter.take(1, kStart));
  EXPECT_FALSE(limiter.take(60, kStart + 500ms));  // 50 came back
  // Succeeds only because the refused take(60) spent nothing: the 50 units that came back in half
  // a second are still there.
  EXPECT_TRUE(limiter.take(50, kStart + 500ms));
  // The 9.5 seconds since the last take would earn 950 units, but the balance stops at 300, so the
  // very next unit is refused.
  EXPECT_TRUE(limiter.take(300, kStart + 10s));  // never more than the burst saved
  EXPECT_FALSE(limiter.take(1, kStart + 10s));
  // A rate and burst of zero switch the limit off; they do not mean that nothing may pass.
  RateLimiter unlimited(0, 0, kStart);
  EXPECT_TRUE(unlimited.take(1'000'000'000, kStart));
}

TEST(SendQueue, CountsWhatItsFramesCostAndGivesUpOnlyDroppableOnes) {
  SendQueue queue;
  // The second argument says whether trim may give the frame up. The three frames hold 6 + 5 + 2 =
  // 13 bytes.
  queue.push({1, 2, 3, 4, 5, 6}, true);
  queue.push({7, 8, 9, 10, 11}, false);
  queue.push({12, 13}, true);
  EXPECT_EQ(queue.bytes(), 13u);
  EXPECT_EQ(queue.cost(), 13u + 3 * kQueuedFrameOverhead);
  std::array<std::span<const std::uint8_t>, 4> buffers;
  // consume reports finished frames, not bytes. Four of the first frame's six bytes are written,
  // so none is finished yet.
  EXPECT_EQ(queue.consume(4).frames, 0u);
  ASSERT_EQ(queue.peek(buffers), 3u);
  // peek starts at the first unwritten byte, so the first buffer holds just 5 and 6.
  EXPECT_EQ(buffers[0].size(), 2u);
  EXPECT_EQ(buffers[0][0], 5);

  // Trimming keeps the frame being written and the notice; the newest packet goes.
  SendQueue::Freed trimmed = queue.trim(0);
  // A target of zero would take everything, but two frames are exempt. The first is droppable yet
  // partly written, and cutting it off would leave the receiver reading the next frame's header as
  // payload. The second was pushed as not droppable.
  EXPECT_EQ(trimmed.frames, 1u);
  EXPECT_EQ(trimmed.cost, queuedCost(2));
  EXPECT_EQ(queue.frames(), 2u);
  // bytes() counts only what is still to be written: 13 - 4 consumed - 2 trimmed = 7.
  EXPECT_EQ(queue.bytes(), 7u);

  SendQueue::Freed written = queue.consume(2);
  EXPECT_EQ(written.frames, 1u);
  // The cost is released in one piece when the frame is finished. This call wrote 2 bytes, yet it
  // frees the cost of all 6.
  EXPECT_EQ(written.cost, queuedCost(6));
  ASSERT_EQ(queue.peek(buffers), 1u);
  EXPECT_EQ(buffers[0][0], 7);
  // Asking for more than the 5 bytes left is allowed and simply empties the queue.
  EXPECT_EQ(queue.consume(100).frames, 1u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.cost(), 0u);
}

// Holds one hub and one shard that the connections of a test share. Counters in the hub add up
// over the whole test, so checks on them depend on what ran earlier in the same test.
class RelayProtocol : public ::testing::Test {
 protected:
  explicit RelayProtocol(RelayLimits limits = {}) : hub_(testIdentity(), limits, documents(), kStart), shard_(hub_, 0) {}

  // Static because it runs in the constructor's initializer list, before hub_ exists.
  static ServedDocuments documents() {
    ServedDocuments docs;
    docs.relayListJson = R"({"Regions":{}})";
    return docs;
  }

  // Sends a whole request over a fresh connection and returns the raw response. The ending must be
  // AfterFlush: the relay has decided to close, but the answer is still queued and has to be
  // drained first. The owner is declared before the connection so that it outlives it.
  std::string answer(std::string_view request, Listener listener = Listener::Relay) {
    RecordingOwner owner;
    Connection connection(shard_, owner, kStart, listener);
    connection.receive(bytesOf(request), kStart);
    EXPECT_EQ(connection.ending(), Connection::Ending::AfterFlush);
    return text(drain(connection));
  }

  // Must stay ahead of shard_, which is constructed from it. Members are destroyed in reverse
  // order, so the shard also goes first.
  Hub hub_;
  Shard shard_;
};

TEST_F(RelayProtocol, AnswersPlainRequestsAndCloses) {
  struct Case {
    const char* request;
    Listener listener;
    std::string statusLine;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /derp/probe HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 200 OK", ""},
           {"HEAD /derp/probe HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 200 OK", ""},
           {"GET /generate_204 HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 204 No Content", ""},
           {"GET /derpmap.json HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 200 OK", R"({"Regions":{}})"},
           // The figures are never served on the relay's own port, whoever asks.
           {"GET /metrics HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 404 Not Found", "not found\n"},
           {"GET /metrics.json HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 404 Not Found", "not found\n"},
           {"GET /derp HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 426 Upgrade Required", "relay connections must upgrade\n"},
           {"GET /other HTTP/1.1\r\n\r\n", Listener::Relay, "HTTP/1.1 404 Not Found", "not found\n"},
           {"NONSENSE\r\n\r\n", Listener::Relay, "HTTP/1.1 400 Bad Request", "bad request\n"},
           // Nor is the relay served on the figures' port.
           {"GET /derp HTTP/1.1\r\nUpgrade: DERP\r\n\r\n", Listener::Figures, "HTTP/1.1 404 Not Found", "not found\n"},
           {"GET /derp/probe HTTP/1.1\r\n\r\n", Listener::Figures, "HTTP/1.1 404 Not Found", "not found\n"},
       }) {
    SCOPED_TRACE(c.request);
    std::string response = answer(c.request, c.listener);
    EXPECT_TRUE(response.starts_with(c.statusLine + "\r\n")) << response;
    // Anchoring the body to the blank line and the end of the response proves that nothing else
    // follows. For rows with an empty body, the response must stop right after the headers.
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + c.body)) << response;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  }
  // Of all the rows only the unparsable NONSENSE counts here; the 404 and 426 answers are not bad
  // requests. The JSON and Prometheus checks below expect this same 1.
  EXPECT_EQ(hub_.snapshot().of(DropReason::BadRequest), 1u);

  std::string json = answer("GET /metrics.json HTTP/1.1\r\n\r\n", Listener::Figures);
  EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos) << json;
  // Skips the four characters of the blank line so that only the body is parsed.
  auto body = parseJson(json.substr(json.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << json;
  EXPECT_EQ((*body)["drops"]["bad_request"], 1);
  EXPECT_EQ((*body)["memory_budget_bytes"], kDefaultBudget);

  std::string prometheus = answer("GET /metrics HTTP/1.1\r\n\r\n", Listener::Figures);
  EXPECT_NE(prometheus.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << prometheus;
  // The newline at the end of each sample matters: without it, a value of 1 would also match 10.
  // The memory_budget row shows that a counter is listed even while it is still zero.
  for (std::string line : {"# TYPE velon_relay_connection_drops_total counter\n",
                           "velon_relay_connection_drops_total{reason=\"bad_request\"} 1\n",
                           "# TYPE velon_relay_queued_bytes gauge\n",
                           "velon_relay_memory_budget_bytes 268435456\n",
                           "velon_relay_packet_drops_total{reason=\"memory_budget\"} 0\n",
                           "velon_relay_threads{role=\"forwarding\"} 0\n",
                           "# TYPE velon_relay_tls_handshakes_per_second gauge\n"}) {
    EXPECT_NE(prometheus.find(line), std::string::npos) << line << prometheus;
  }
}

TEST_F(RelayProtocol, LogsClientsInAndForwardsByKey) {
  auto a = connectPeer(shard_, kStart);
  auto b = connectPeer(shard_, kStart);
  ASSERT_EQ(a->eventsOf<derp::LoggedIn>().size(), 1u);
  ASSERT_EQ(b->eventsOf<derp::LoggedIn>().size(), 1u);
  EXPECT_EQ(a->eventsOf<derp::LoggedIn>()[0].relayKey, hub_.identity().publicKey);
  EXPECT_EQ(hub_.snapshot().clients, 2u);
  EXPECT_EQ(hub_.snapshot().homeClients, 2u);

  std::vector<std::uint8_t> packet = {1, 2, 3};
  // The sender names only the destination key and the relay fills in the source, which is why the
  // received event below must carry a's key.
  a->connection->receive(frame(derp::FrameType::SendPacket, *derp::addressedPayload(b->key.publicKey(), packet)), kStart);
  b->pump(kStart);
  auto got = b->eventsOf<derp::PacketReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, a->key.publicKey());
  EXPECT_EQ(got[0].packet, packet);

  // To a key that is not here, and from a peer that left: the sender hears of it.
  auto absent = tunnelnet::generateNodePrivateKey()->publicKey();
  a->connection->receive(frame(derp::FrameType::SendPacket, *derp::addressedPayload(absent, packet)), kStart);
  b->connection.reset();
  a->pump(kStart);
  auto gone = a->eventsOf<derp::PeerGoneReceived>();
  // The notices keep the order of their causes: first the packet to the absent key, then b's
  // connection being destroyed.
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].message.key, absent);
  EXPECT_EQ(gone[0].message.reason, derp::PeerGoneReason::NotHere);
  EXPECT_EQ(gone[1].message.key, b->key.publicKey());
  EXPECT_EQ(gone[1].message.reason, derp::PeerGoneReason::Disconnected);
  EXPECT_EQ(hub_.snapshot().clients, 1u);
  // Only the packet to the absent key counts as dropped. A peer leaving produces a notice but no
  // packet drop.
  EXPECT_EQ(hub_.snapshot().of(PacketDrop::NotHere), 1u);
  EXPECT_EQ(hub_.snapshot().packetsForwarded, 1u);
}

TEST_F(RelayProtocol, TheNewestConnectionOfAKeyGetsItsPacketsAndAnOlderOneTakesOver) {
  auto sender = connectPeer(shard_, kStart);
  auto older = connectPeer(shard_, kStart);
  // Passing the older peer's key logs a second connection in under the same identity while the
  // first stays open.
  auto newer = connectPeer(shard_, kStart, older->key);
  auto send = frame(derp::FrameType::SendPacket, *derp::addressedPayload(older->key.publicKey(), std::vector<std::uint8_t>{7}));
  sender->connection->receive(send, kStart);
  newer->pump(kStart);
  older->pump(kStart);
  EXPECT_EQ(newer->eventsOf<derp::PacketReceived>().size(), 1u);
  EXPECT_EQ(older->eventsOf<derp::PacketReceived>().size(), 0u);

  // Destroying the newer connection must hand the key back to the older one instead of removing it
  // from the shard.
  newer->connection.reset();
  sender->connection->receive(send, kStart);
  older->pump(kStart);
  // Delivers anything queued for the sender, so that a wrongly sent notice would show up in the
  // last check.
  sender->pump(kStart);
  EXPECT_EQ(older->eventsOf<derp::PacketReceived>().size(), 1u);
  EXPECT_TRUE(sender->eventsOf<derp::PeerGoneReceived>().empty()) << "the key is still here";
}

TEST_F(RelayProtocol, AnswersPingsSendsKeepalivesAndAnnouncesARestart) {
  auto a = connectPeer(shard_, kStart);
  derp::PingData data{1, 2, 3, 4, 5, 6, 7, 8};
  a->connection->receive(frame(derp::FrameType::Ping, data), kStart);
  // Compares the raw output instead of decoded events, so an extra frame beside the pong would
  // fail the test too.
  std::string out = text(drain(*a->connection));
  EXPECT_EQ(out, text(frame(derp::FrameType::Pong, data)));

  EXPECT_EQ(a->connection->nextWake(), kStart + kKeepAliveInterval);
  a->connection->onTimer(kStart + kKeepAliveInterval - 1ms);
  EXPECT_TRUE(a->connection->queue().empty());
  a->connection->onTimer(kStart + kKeepAliveInterval);
  EXPECT_EQ(text(drain(*a->connection)), text(frame(derp::FrameType::KeepAlive, {})));
  // The next keepalive is due one interval after the one just sent, so a timer that forgot to
  // rearm would show here.
  EXPECT_EQ(a->connection->nextWake(), kStart + 2 * kKeepAliveInterval);

  // Queues the notice first and then marks the connection to close after the flush. Closing at
  // once would lose the delays the client needs: reconnect after 1000 ms and keep trying for 60000
  // ms.
  shard_.restarting({1000, 60000});
  EXPECT_EQ(a->connection->ending(), Connection::Ending::AfterFlush);
  a->pump(kStart);
  auto restarting = a->eventsOf<derp::RestartingReceived>();
  ASSERT_EQ(restarting.size(), 1u);
  EXPECT_EQ(restarting[0].message.reconnectInMs, 1000u);
  EXPECT_EQ(restarting[0].message.tryForMs, 60000u);
  // The client has stopped counting although its Connection object still exists.
  EXPECT_EQ(hub_.snapshot().clients, 0u);
}

// A client that breaks a rule is dropped and counted; the pair beside it keeps exchanging.
class RelayLimitsTest : public RelayProtocol {
 protected:
  // Limits small enough to hit with a few frames, and chosen so that each case trips one rule
  // before the others. The cases below do their arithmetic with these values, so changing one
  // means checking them again. Static because it runs before the base class is constructed.
  static RelayLimits tight() {
    RelayLimits limits;
    limits.maxFrameSize = 2000;
    limits.bytesPerSecond = 10'000;
    limits.bytesBurst = 20'000;
    limits.framesPerSecond = 100;
    limits.framesBurst = 200;
    limits.sendQueueBytes = 4'000;
    limits.upgradeDeadline = 5s;
    limits.loginDeadline = 7s;
    return limits;
  }
  RelayLimitsTest() : RelayProtocol(tight()) {}
};

TEST_F(RelayLimitsTest, EachRuleDropsOnlyTheClientThatBreaksIt) {
  auto a = connectPeer(shard_, kStart);
  auto b = connectPeer(shard_, kStart);
  std::vector<std::uint8_t> small(100, 0x55);
  // Proves that the healthy pair still works. It runs once per case at kStart, where no allowance
  // comes back, so all ten calls draw on a's one burst. At 5 + 32 + 100 = 137 bytes a frame, that
  // is 1370 of 20,000 bytes and 10 of 200 frames.
  auto exchange = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::size_t before = b->eventsOf<derp::PacketReceived>().size();
    a->connection->receive(frame(derp::FrameType::SendPacket, *derp::addressedPayload(b->key.publicKey(), small)), kStart);
    b->pump(kStart);
    EXPECT_EQ(b->eventsOf<derp::PacketReceived>().size(), before + 1);
    EXPECT_EQ(a->connection->ending(), Connection::Ending::No);
    EXPECT_EQ(b->connection->ending(), Connection::Ending::No);
  };
  std::string upgrade = "GET /derp HTTP/1.1\r\nUpgrade: DERP\r\n\r\n";

  struct Case {
    const char* name;
    DropReason reason;
    std::function<void(Connection&)> misbehave;
  };
  // Takes a connection through the real login with a client session and then runs the
  // misbehaviour. The order is fixed: the session's request goes out, the relay's answer goes in,
  // and only then does the session have its login to send. The new key keeps it from taking over
  // the key of a or b. A failed ASSERT leaves only this lambda, and the checks on the ending then
  // fail as well.
  auto loggedIn = [&](Connection& c, auto then) {
    derp::ClientSession session(*tunnelnet::generateNodePrivateKey(), "relay.test", false);
    c.receive(session.takeOutput(), kStart);
    (void)session.receive(drain(c));
    c.receive(session.takeOutput(), kStart);
    ASSERT_EQ(c.phase(), Connection::Phase::Ready);
    then(c);
  };
  for (const Case& c : std::vector<Case>{
           {"silent before its request", DropReason::UpgradeTimeout,
            [&](Connection& m) { m.onTimer(kStart + 5s); }},
           {"no login after the upgrade", DropReason::LoginTimeout,
            [&](Connection& m) {
              // Inside the 5 s request deadline. The 7 s login deadline starts from here, so it
              // expires at 4 + 7 = 11 s, not at 7 s.
              m.receive(bytesOf(upgrade), kStart + 4s);
              m.onTimer(kStart + 5s);  // the request deadline no longer applies
              EXPECT_EQ(m.ending(), Connection::Ending::No);
              m.onTimer(kStart + 11s);
            }},
           {"another frame instead of the login", DropReason::LoginFailed,
            [&](Connection& m) {
              m.receive(bytesOf(upgrade), kStart);
              m.receive(frame(derp::FrameType::KeepAlive, {}), kStart);
            }},
           {"a login box that does not open", DropReason::LoginFailed,
            [&](Connection& m) {
              m.receive(bytesOf(upgrade), kStart);
              // 96 bytes give room for a 32-byte key, a 24-byte nonce and a box, so the login
              // fails on opening the box and not on its length.
              std::vector<std::uint8_t> bogus(32 + 24 + 40, 0x11);
              m.receive(frame(derp::FrameType::ClientInfo, bogus), kStart);
            }},
           {"an oversized login", DropReason::LoginFailed,
            [&](Connection& m) {
              m.receive(bytesOf(upgrade), kStart);
              // Announces 0x1000 = 4096 bytes and sends none of them. The header alone must end
              // the connection, before any payload is buffered. During the login this counts as
              // LoginFailed, not FrameTooLarge.
              std::vector<std::uint8_t> header = {0x02, 0, 0, 0x10, 0};
              m.receive(header, kStart);
            }},
           {"a frame above the size limit", DropReason::FrameTooLarge,
            [&](Connection& m) {
              loggedIn(m, [&](Connection& c) {
                // The length field 0x07d0 is exactly 2000. It is still too large because the limit
                // covers the header as well.
                std::vector<std::uint8_t> header = {0x04, 0, 0, 0x07, 0xd0};  // 2000 + 5 > 2000
                c.receive(header, kStart);
              });
            }},
           {"a malformed ping", DropReason::BadFrame,
            [&](Connection& m) {
              loggedIn(m, [&](Connection& c) { c.receive(frame(derp::FrameType::Ping, small), kStart); });
            }},
           {"a packet frame without a key", DropReason::BadFrame,
            [&](Connection& m) {
              loggedIn(m, [&](Connection& c) {
                // Ten bytes cannot hold the 32-byte destination key.
                c.receive(frame(derp::FrameType::SendPacket, std::span(small).first(10)), kStart);
              });
            }},
           {"more bytes than its rate", DropReason::ByteRate,
            [&](Connection& m) {
              loggedIn(m, [&](Connection& c) {
                std::vector<std::uint8_t> big(1900, 1);
                // Each frame takes 1905 bytes, below the 2000 size limit. Ten come to 19,050 and
                // an eleventh would make 20,955, past the burst of 20,000, so twelve rounds are
                // enough. The loop stops as soon as the connection is ending.
                for (int i = 0; i < 12 && c.ending() == Connection::Ending::No; ++i) {
                  c.receive(frame(derp::FrameType::Health, big), kStart);
                }
              });
            }},
           {"more frames than its rate", DropReason::FrameRate,
            [&](Connection& m) {
              loggedIn(m, [&](Connection& c) {
                std::vector<std::uint8_t> many;
                // One more than the burst of 200. Empty frames keep the total at 1005 bytes, so
                // the byte limit cannot trip first.
                for (int i = 0; i < 201; ++i) derp::appendFrame(many, derp::FrameType::KeepAlive, {});
                c.receive(many, kStart);
              });
            }},
       }) {
    SCOPED_TRACE(c.name);
    RecordingOwner owner;
    auto misbehaving = std::make_unique<Connection>(shard_, owner, kStart);
    // Several cases share a reason, LoginFailed for one, so the check is on the increase and not
    // on the total.
    std::uint64_t before = hub_.snapshot().of(c.reason);
    c.misbehave(*misbehaving);
    EXPECT_EQ(misbehaving->ending(), Connection::Ending::Now);
    EXPECT_EQ(misbehaving->dropReason(), c.reason);
    EXPECT_EQ(hub_.snapshot().of(c.reason), before + 1);
    // The dropped connection is removed before the exchange, so its teardown is covered by the
    // check on the neighbours too.
    misbehaving.reset();
    exchange(c.name);
  }
  EXPECT_EQ(hub_.snapshot().clients, 2u);
}

TEST_F(RelayLimitsTest, AClientThatDoesNotReadLosesPacketsNotItsConnection) {
  auto sender = connectPeer(shard_, kStart);
  auto slow = connectPeer(shard_, kStart);
  auto other = connectPeer(shard_, kStart);
  std::vector<std::uint8_t> packet(880, 1);
  auto toSlow = frame(derp::FrameType::SendPacket, *derp::addressedPayload(slow->key.publicKey(), packet));
  // The slow peer never pumps, so nothing leaves its queue. Four frames of 917 bytes make 3668,
  // which leaves 332 for their overhead, while a fifth would reach 4585 on its own. The ten
  // packets split into 4 forwarded and 6 dropped.
  for (int i = 0; i < 10; ++i) sender->connection->receive(toSlow, kStart + std::chrono::seconds(i));
  EXPECT_EQ(hub_.snapshot().packetsForwarded, 4u);  // 4 x (917 bytes + the overhead) fit in 4000
  EXPECT_EQ(hub_.snapshot().of(PacketDrop::QueueFull), 6u);
  EXPECT_EQ(hub_.snapshot().queueHighWaterFrames, 4u);
  EXPECT_EQ(slow->connection->ending(), Connection::Ending::No);

  // The full queue belongs to one receiver; the same sender must still reach another peer.
  sender->connection->receive(frame(derp::FrameType::SendPacket, *derp::addressedPayload(other->key.publicKey(), packet)),
                              kStart + 10s);
  other->pump(kStart + 10s);
  EXPECT_EQ(other->eventsOf<derp::PacketReceived>().size(), 1u);
  // Once the slow peer reads again it gets the four packets that were accepted, so being full did
  // not discard them.
  slow->pump(kStart + 10s);
  EXPECT_EQ(slow->eventsOf<derp::PacketReceived>().size(), 4u);
}

TEST(RegionRecord, NamesThisRelayAsTheRegionsOneNode) {
  RegionOptions options;
  options.hostName = "relay.example.com";
  options.regionID = 901;
  auto region = regionFor(options);
  ASSERT_EQ(region.Nodes.size(), 1u);
  EXPECT_EQ(region.Nodes[0].HostName, "relay.example.com");
  EXPECT_EQ(region.Nodes[0].DERPPort, 0) << "443 is the default and left out";
  options.port = 8443;
  EXPECT_EQ(regionFor(options).Nodes[0].DERPPort, 8443);
  auto list = relayListFor(options);
  ASSERT_TRUE(list.Regions.contains(901));
  auto parsed = derp::parseRelayList(derp::toWireJson(list));
  ASSERT_TRUE(parsed);
  // The round trip through the wire JSON must keep every field that the region comparison looks
  // at, including the port 8443.
  EXPECT_EQ(parsed->Regions.at(901), regionFor(options));
}

TEST(ServiceUnit, GrantsTheBindCapabilityOnlyBelowPort1024) {
  struct Case {
    int port;
    bool capability;
  };
  // 1024 is the edge case: Linux by default reserves only the ports below it for privileged
  // processes.
  for (Case c : {Case{443, true}, Case{80, true}, Case{8443, false}, Case{1024, false}}) {
    SCOPED_TRACE(c.port);
    std::string unit = unitText({.program = "/usr/local/bin/velon-relay", .args = {"--port", std::to_string(c.port)}, .port = c.port});
    EXPECT_EQ(unit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n") != std::string::npos, c.capability) << unit;
    // In systemd an empty assignment clears the set, so a service on a high port runs with no
    // capabilities at all.
    EXPECT_EQ(unit.find("\nCapabilityBoundingSet=\n") != std::string::npos, !c.capability) << unit;
    EXPECT_NE(unit.find("\nUser=velon-relay\n"), std::string::npos);
    // unitText puts the word run between the program and the arguments by itself; callers leave it
    // out of args.
    EXPECT_NE(unit.find("ExecStart=/usr/local/bin/velon-relay run --port " + std::to_string(c.port) + "\n"),
              std::string::npos)
        << unit;
  }
}

TEST(ServiceUnit, QuotesWordsAsSystemdReadsThem) {
  EXPECT_EQ(quoteUnitWord("/etc/ssl/relay.pem"), "/etc/ssl/relay.pem");
  EXPECT_EQ(quoteUnitWord("My Relay"), "\"My Relay\"");
  // systemd expands % specifiers and $ variables in command lines. Doubling each keeps it literal,
  // and neither needs quotes.
  EXPECT_EQ(quoteUnitWord("100%"), "100%%");
  EXPECT_EQ(quoteUnitWord("$HOME"), "$$HOME");
  EXPECT_EQ(quoteUnitWord("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // An empty word must be written as a pair of quotes, or the argument would vanish and those
  // after it would move up.
  EXPECT_EQ(quoteUnitWord(""), "\"\"");
}

}  // namespace
}  // namespace velon::relay
