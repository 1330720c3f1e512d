// One stack driven packet by packet: the test plays the peer, builds its segments by hand and
// checks every segment the stack sends, on a fake clock.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>

#include "sim_network.h"
#include "tunnelnet/netstack/checksum.h"
#include "tunnelnet/netstack/icmp.h"
#include "tunnelnet/netstack/tcp_segment.h"

namespace velon::tunnelnet::netstack {
namespace {

using namespace std::chrono_literals;
using namespace tcpflag;
using testing::Bytes;
using testing::FakeClock;
using testing::text;

const Ipv4Address kUs(100, 64, 0, 1);
const Ipv4Address kPeer(100, 64, 0, 2);
constexpr std::uint16_t kPort = 4100;
constexpr std::uint16_t kPeerPort = 40000;
constexpr std::uint32_t kPeerIsn = 0xfffffc00;  // wraps during the tests

struct Sent {
  Ipv4Address source;
  Ipv4Address destination;
  std::uint8_t protocol = 0;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
  Bytes payload;
  Bytes raw;
  PeerId to;
  bool has(std::uint8_t f) const { return (flags & f) != 0; }
};

PeerId peerId(std::uint8_t tag) {
  PeerId id;
  id.bytes.fill(tag);
  return id;
}

class StackPacket : public ::testing::Test {
 protected:
  void SetUp() override { start(TcpConfig{}); }

  void start(TcpConfig config, const std::function<void(StackOptions&)>& adjust = {}) {
    accepted_.clear();
    stack_.reset();
    take();  // what the last stack sent as it went
    StackOptions o;
    o.address = kUs;
    o.tcp = config;
    o.clock = clock_.function();
    o.manualTimers = true;
    if (adjust) adjust(o);
    o.output = [this](std::span<const std::uint8_t> p, const PeerId& to) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mutex_);
        gate = std::exchange(outputGate_, {});
      }
      if (gate.valid()) gate.wait();  // a slow link holds this thread in the output
      std::lock_guard lock(mutex_);
      sent_.push_back(decode(p));
      sent_.back().to = to;
    };
    stack_ = std::move(Stack::create(std::move(o)).value());
  }

  static Sent decode(std::span<const std::uint8_t> p) {
    Sent s;
    s.raw.assign(p.begin(), p.end());
    auto ip = parseIpv4(p);
    EXPECT_TRUE(ip) << "the stack sent a malformed packet";
    if (!ip) return s;
    s.source = ip->source;
    s.destination = ip->destination;
    s.protocol = ip->protocol;
    if (ip->protocol != kProtocolTcp) return s;
    auto seg = parseTcp(ip->payload, ip->source, ip->destination);
    EXPECT_TRUE(seg) << "the stack sent a malformed segment";
    if (!seg) return s;
    s.sourcePort = seg->sourcePort;
    s.destinationPort = seg->destinationPort;
    s.seq = seg->seq;
    s.ack = seg->ack;
    s.flags = seg->flags;
    s.window = seg->window;
    s.mss = seg->mss;
    s.payload.assign(seg->payload.begin(), seg->payload.end());
    return s;
  }

  std::vector<Sent> take() {
    std::lock_guard lock(mutex_);
    std::vector<Sent> out(sent_.begin(), sent_.end());
    sent_.clear();
    return out;
  }

  Sent takeOne() {
    auto all = take();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Sent{} : all.front();
  }

  TcpHeader peerHeader(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack = 0,
                       std::uint16_t window = 65535) {
    TcpHeader h;
    h.source = kPeer;
    h.destination = kUs;
    h.sourcePort = kPeerPort;
    h.destinationPort = kPort;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = window;
    return h;
  }

  void fromPeer(const TcpHeader& h, const Bytes& payload = {}, const PeerId& peer = {}) {
    stack_->deliver(buildTcpPacket(h, payload, 7), peer);
  }

  void advance(Duration d) {
    clock_.advance(d);
    stack_->tick();
  }

  void listen() {
    ASSERT_TRUE(stack_->listen({{kPort, kPort}}, [this](std::shared_ptr<Connection> c) {
      accepted_.push_back(std::move(c));
    }));
  }

  // Completes a passive open with the peer's MSS; returns our initial sequence number.
  std::uint32_t handshake(std::uint16_t peerMss = 1240, std::uint16_t peerWindow = 65535) {
    listen();
    auto syn = peerHeader(kSyn, kPeerIsn, 0, peerWindow);
    syn.mss = peerMss;
    fromPeer(syn);
    Sent synAck = takeOne();
    EXPECT_EQ(synAck.flags, kSyn | kAck);
    EXPECT_EQ(synAck.ack, kPeerIsn + 1);
    fromPeer(peerHeader(kAck, kPeerIsn + 1, synAck.seq + 1, peerWindow));
    EXPECT_EQ(accepted_.size(), 1u);
    EXPECT_TRUE(take().empty());
    return synAck.seq;
  }

  Connection& conn() { return *accepted_.at(0); }

  // An accepted connection that we close and whose peer then sends its FIN: TIME-WAIT.
  void closeIntoTimeWait() {
    std::uint32_t iss = handshake();
    ASSERT_TRUE(conn().close());
    take();
    fromPeer(peerHeader(kAck | kFin, kPeerIsn + 1, iss + 2));
    take();
    ASSERT_EQ(conn().state(), TcpState::TimeWait);
  }

  // A passive open by `peer` from `peerPort` (the port listened on already); returns the
  // SYN-ACK, or nothing when the SYN was not answered.
  std::optional<Sent> synFrom(const PeerId& peer, std::uint16_t peerPort, std::uint32_t isn = kPeerIsn) {
    auto syn = peerHeader(kSyn, isn);
    syn.sourcePort = peerPort;
    fromPeer(syn, {}, peer);
    auto sent = take();
    if (sent.empty()) return std::nullopt;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, kSyn | kAck);
    EXPECT_EQ(sent[0].to, peer);
    return sent[0];
  }

  void ackSynFrom(const PeerId& peer, std::uint16_t peerPort, const Sent& synAck) {
    auto ack = peerHeader(kAck, synAck.ack, synAck.seq + 1);
    ack.sourcePort = peerPort;
    fromPeer(ack, {}, peer);
  }

  FakeClock clock_;
  std::mutex mutex_;
  std::deque<Sent> sent_;
  std::shared_future<void> outputGate_;  // the next output call waits for it
  std::unique_ptr<Stack> stack_;
  std::vector<std::shared_ptr<Connection>> accepted_;
};


TEST_F(StackPacket, ClosedPortsAnswerWithReset) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t payload;
    std::uint8_t wantFlags;
    std::uint32_t wantSeq;
    std::uint32_t wantAck;
  };
  const std::vector<Case> cases = {
      {"syn", kSyn, 0, kRst | kAck, 0, 1001},
      {"syn with data", kSyn, 5, kRst | kAck, 0, 1006},
      {"fin with data, no ack", kFin, 3, kRst | kAck, 0, 1004},
      {"ack", kAck, 0, kRst, 555, 0},
      {"data", kAck | kPsh, 10, kRst, 555, 0},
  };
  for (const auto& c : cases) {
    fromPeer(peerHeader(c.flags, 1000, 555), Bytes(c.payload, 'x'));
    Sent rst = takeOne();
    EXPECT_EQ(rst.flags, c.wantFlags) << c.name;
    EXPECT_EQ(rst.seq, c.wantSeq) << c.name;
    if (c.wantFlags & kAck) {
      EXPECT_EQ(rst.ack, c.wantAck) << c.name;
    }
    EXPECT_EQ(rst.source, kUs) << c.name;
    EXPECT_EQ(rst.destination, kPeer) << c.name;
    EXPECT_EQ(rst.sourcePort, kPort) << c.name;
    EXPECT_EQ(rst.destinationPort, kPeerPort) << c.name;
  }
  fromPeer(peerHeader(kRst, 1000));
  fromPeer(peerHeader(kRst | kAck, 1000, 5));
  EXPECT_TRUE(take().empty()) << "a reset is never answered";
  EXPECT_EQ(stack_->stats().resetsToClosedPorts, cases.size());
}

TEST_F(StackPacket, PacketsNotForUsAreDropped) {
  listen();
  struct Case {
    const char* name;
    Ipv4Address source;
    Ipv4Address destination;
  };
  const std::vector<Case> cases = {
      {"other destination", kPeer, Ipv4Address(100, 64, 0, 9)},
      {"broadcast destination", kPeer, Ipv4Address(255, 255, 255, 255)},
      {"unspecified source", Ipv4Address(0, 0, 0, 0), kUs},
      {"loopback source", Ipv4Address(127, 0, 0, 1), kUs},
      {"multicast source", Ipv4Address(224, 0, 0, 1), kUs},
      {"broadcast source", Ipv4Address(255, 255, 255, 255), kUs},
      {"our own address as source", kUs, kUs},
  };
  for (const auto& c : cases) {
    auto h = peerHeader(kSyn, 1);
    h.source = c.source;
    h.destination = c.destination;
    fromPeer(h);
    EXPECT_TRUE(take().empty()) << c.name;
  }
  EXPECT_EQ(stack_->stats().notForUs, cases.size());
  EXPECT_EQ(stack_->connectionCount(), 0u);
}

TEST_F(StackPacket, CorruptedPacketsAreDroppedAndCounted) {
  listen();
  Bytes good = buildTcpPacket(peerHeader(kSyn, 1), {}, 1);
  auto fixIp = [](Bytes& p) {
    p[10] = p[11] = 0;
    auto c = internetChecksum(std::span<const std::uint8_t>(p).first(20));
    p[10] = static_cast<std::uint8_t>(c >> 8);
    p[11] = static_cast<std::uint8_t>(c);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
    std::uint64_t StackStats::*counter;
  };
  const std::vector<Case> cases = {
      {"truncated ip header", [](Bytes& p) { p.resize(12); }, &StackStats::malformed},
      {"ipv6 version", [&](Bytes& p) { p[0] = 0x60; fixIp(p); }, &StackStats::malformed},
      {"ip options", [&](Bytes& p) { p[0] = 0x47; fixIp(p); }, &StackStats::ipOptions},
      {"ip checksum", [](Bytes& p) { p[10] ^= 0xff; }, &StackStats::badChecksum},
      {"fragment", [&](Bytes& p) { p[6] = 0x20; fixIp(p); }, &StackStats::fragments},
      {"total length too long", [&](Bytes& p) { p[3] = 0xff; fixIp(p); }, &StackStats::malformed},
      {"tcp truncated", [&](Bytes& p) { p.resize(30); p[3] = 30; fixIp(p); }, &StackStats::malformed},
      {"tcp checksum", [](Bytes& p) { p[36] ^= 0x01; }, &StackStats::badChecksum},
      {"tcp data offset", [](Bytes& p) { p[32] = 0xf0; finishTcpPacket(p); }, &StackStats::malformed},
      {"udp", [&](Bytes& p) { p[9] = 17; fixIp(p); }, &StackStats::unsupportedProtocol},
  };
  for (const auto& c : cases) {
    Bytes p = good;
    c.corrupt(p);
    StackStats before = stack_->stats();
    stack_->deliver(p);
    EXPECT_TRUE(take().empty()) << c.name;
    EXPECT_EQ(stack_->stats().*c.counter, before.*c.counter + 1) << c.name;
  }
  EXPECT_EQ(stack_->connectionCount(), 0u);
  stack_->deliver(good);  // the uncorrupted packet does open a connection
  EXPECT_EQ(takeOne().flags, kSyn | kAck);
}

TEST_F(StackPacket, EchoRequestsAreAnswered) {
  Bytes data = text("ping payload");
  stack_->deliver(buildEchoRequest(kPeer, kUs, 0x1234, 7, data));
  Sent reply = takeOne();
  EXPECT_EQ(reply.protocol, kProtocolIcmp);
  EXPECT_EQ(reply.source, kUs);
  EXPECT_EQ(reply.destination, kPeer);
  auto message = std::span<const std::uint8_t>(reply.raw).subspan(kIpv4HeaderSize);
  EXPECT_EQ(message[0], kIcmpEchoReply);
  EXPECT_EQ(internetChecksum(message), 0);
  EXPECT_EQ(Bytes(message.begin() + 4, message.end()),
            Bytes({0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g', ' ', 'p', 'a', 'y', 'l', 'o', 'a', 'd'}));

  Bytes bad = buildEchoRequest(kPeer, kUs, 1, 1, data);
  bad.back() ^= 1;
  stack_->deliver(bad);
  Bytes toOther = buildEchoRequest(kPeer, Ipv4Address(100, 64, 0, 3), 1, 1, data);
  stack_->deliver(toOther);
  Bytes reply2 = buildEchoRequest(kPeer, kUs, 1, 1, data);
  reply2[20] = kIcmpEchoReply;
  stack_->deliver(reply2);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(stack_->stats().echoReplies, 1u);
}

TEST_F(StackPacket, StoppedListenerResetsHandshakesInProgress) {
  auto id = stack_->listen({{kPort, kPort}}, [this](std::shared_ptr<Connection> c) {
    accepted_.push_back(std::move(c));
  });
  ASSERT_TRUE(id);
  fromPeer(peerHeader(kSyn, kPeerIsn));
  Sent synAck = takeOne();
  stack_->stopListening(*id);
  fromPeer(peerHeader(kAck, kPeerIsn + 1, synAck.seq + 1));
  Sent reset = takeOne();
  EXPECT_TRUE(reset.has(kRst));
  EXPECT_TRUE(accepted_.empty());
  EXPECT_EQ(stack_->connectionCount(), 0u);
  fromPeer(peerHeader(kSyn, kPeerIsn + 1000));
  EXPECT_EQ(takeOne().flags, kRst | kAck) << "the port is closed now";
}

TEST_F(StackPacket, PassiveOpenHonoursThePeersMss) {
  std::uint32_t iss = handshake(/*peerMss=*/500);
  ASSERT_TRUE(conn().write(Bytes(1200, 'a')));
  auto segments = take();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].payload.size(), 500u);
  EXPECT_EQ(segments[1].payload.size(), 500u);
  EXPECT_EQ(segments[2].payload.size(), 200u);
  EXPECT_EQ(segments[0].seq, iss + 1);
  EXPECT_EQ(segments[2].seq, iss + 1001);
  EXPECT_TRUE(segments[2].has(kPsh));
  EXPECT_EQ(segments[0].ack, kPeerIsn + 1);
}

TEST_F(StackPacket, SynAckCarriesOurMssAndWindow) {
  listen();
  fromPeer(peerHeader(kSyn, kPeerIsn));  // no MSS option: we may send only 536-byte segments
  Sent synAck = takeOne();
  EXPECT_EQ(synAck.mss, kTunnelMss);
  EXPECT_EQ(synAck.window, 65535);
  // The peer repeats its SYN: the SYN-ACK is repeated, unchanged.
  fromPeer(peerHeader(kSyn, kPeerIsn));
  Sent again = takeOne();
  EXPECT_EQ(again.seq, synAck.seq);
  EXPECT_EQ(again.flags, kSyn | kAck);
  fromPeer(peerHeader(kAck, kPeerIsn + 1, synAck.seq + 1));
  ASSERT_EQ(accepted_.size(), 1u);
  ASSERT_TRUE(conn().write(Bytes(600, 'b')));
  auto segments = take();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].payload.size(), kDefaultPeerMss);
}

TEST_F(StackPacket, RetransmitsWithBackoffThenGivesUpWithReset) {
  TcpConfig config;
  config.maxRetransmissions = 3;
  start(config);
  std::uint32_t iss = handshake();
  ASSERT_TRUE(conn().write(text("hello")));
  Sent first = takeOne();
  EXPECT_EQ(first.seq, iss + 1);
  // No RTT sample yet from data: the handshake gave one of zero, so RTO is the floor.
  Duration rto = config.minRto;
  for (int i = 0; i < config.maxRetransmissions; ++i) {
    advance(rto - 1ms);
    EXPECT_TRUE(take().empty()) << "retransmission " << i << " too early";
    advance(1ms);
    Sent again = takeOne();
    EXPECT_EQ(again.seq, first.seq);
    EXPECT_EQ(again.payload, text("hello"));
    rto *= 2;
  }
  advance(rto);
  Sent reset = takeOne();
  EXPECT_TRUE(reset.has(kRst));
  Bytes buffer(10);
  auto r = conn().read(buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kConnectionTimedOut));
  EXPECT_EQ(r.error().text(), "connection timed out");
  EXPECT_EQ(stack_->connectionCount(), 0u);
}

TEST_F(StackPacket, TimeoutAdaptsToMeasuredRoundTrips) {
  std::uint32_t iss = handshake();
  std::uint32_t peerSeq = kPeerIsn + 1;
  // Every round trip takes 150 ms, and their spread keeps RTO well above them: after these
  // samples (and the handshake's of 0) SRTT + 4 RTTVAR is about 408 ms.
  std::uint32_t next = iss + 1;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(conn().write(text("x")));
    EXPECT_EQ(takeOne().seq, next);
    advance(150ms);
    next += 1;
    fromPeer(peerHeader(kAck, peerSeq, next));
  }
  ASSERT_TRUE(conn().write(text("y")));
  take();
  advance(400ms);
  EXPECT_TRUE(take().empty()) << "RTO did not grow with the measured round trips";
  advance(10ms);
  EXPECT_EQ(takeOne().seq, next);
}

TEST_F(StackPacket, RetransmittedSegmentsGiveNoRttSample) {
  // Karn: an ACK after a retransmission says nothing about the round trip, so the doubled
  // timeout stays for the next segment instead of collapsing to the delay of the late ACK.
  std::uint32_t iss = handshake();
  ASSERT_TRUE(conn().write(text("a")));
  take();
  advance(200ms);  // first timeout: RTO doubles to 400 ms
  EXPECT_EQ(takeOne().seq, iss + 1);
  advance(10ms);
  fromPeer(peerHeader(kAck, kPeerIsn + 1, iss + 2));  // 10 ms after the retransmission
  ASSERT_TRUE(conn().write(text("b")));
  take();
  advance(399ms);
  EXPECT_TRUE(take().empty());
  advance(1ms);
  EXPECT_EQ(takeOne().seq, iss + 2);
}

TEST_F(StackPacket, ThreeDuplicateAcksRetransmitWithoutWaitingForTheTimer) {
  std::uint32_t iss = handshake();
  std::uint32_t peerSeq = kPeerIsn + 1;
  const std::uint32_t kMss = kTunnelMss;
  ASSERT_TRUE(conn().write(Bytes(5 * kMss, 'f')));
  ASSERT_EQ(take().size(), 5u);
  std::uint32_t second = iss + 1 + kMss;
  fromPeer(peerHeader(kAck, peerSeq, second));  // the first arrived; the second was lost
  EXPECT_TRUE(take().empty());
  fromPeer(peerHeader(kAck, peerSeq, second));
  fromPeer(peerHeader(kAck, peerSeq, second));
  EXPECT_TRUE(take().empty()) << "two duplicates are not yet a loss";
  fromPeer(peerHeader(kAck, peerSeq, second));
  Sent again = takeOne();
  EXPECT_EQ(again.seq, second);
  EXPECT_EQ(again.payload.size(), kMss);
  // A partial acknowledgement shows the next hole: it is resent at once as well.
  fromPeer(peerHeader(kAck, peerSeq, second + kMss));
  auto next = take();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().seq, second + kMss);
  fromPeer(peerHeader(kAck, peerSeq, iss + 1 + 5 * kMss));
  advance(10s);
  EXPECT_TRUE(take().empty()) << "everything was acknowledged; nothing is left to resend";
}

TEST_F(StackPacket, ZeroWindowIsProbedWithOneByte) {
  std::uint32_t iss = handshake(1240, /*peerWindow=*/0);
  ASSERT_TRUE(conn().write(text("queued")));
  EXPECT_TRUE(take().empty()) << "nothing may be sent into a zero window";
  Duration wait = 200ms;
  for (int probe = 0; probe < 12; ++probe) {  // more probes than the retransmission limit
    advance(wait);
    Sent p = takeOne();
    EXPECT_EQ(p.seq, iss + 1);
    EXPECT_EQ(p.payload, text("q"));
    fromPeer(peerHeader(kAck, kPeerIsn + 1, iss + 1, 0));  // still shut
    wait = std::min<Duration>(wait * 2, 60s);
  }
  // The window opens: everything goes out.
  fromPeer(peerHeader(kAck, kPeerIsn + 1, iss + 1, 1000));
  Sent data = takeOne();
  EXPECT_EQ(data.seq, iss + 1);
  EXPECT_EQ(data.payload, text("queued"));
}

TEST_F(StackPacket, FixedReceiveWindowLimitsWhatIsAccepted) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  const std::size_t kMss = 1240;
  std::size_t total = 0;
  while (total < 70000) {
    fromPeer(peerHeader(kAck, seq + static_cast<std::uint32_t>(total), iss + 1), Bytes(kMss, 'd'));
    total += kMss;
  }
  auto acks = take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack, seq + 65535);
  EXPECT_EQ(acks.back().window, 0);
  // Reading makes room and the window is reopened without being asked.
  Bytes buffer(40000);
  ASSERT_TRUE(conn().read(buffer));
  Sent update = takeOne();
  EXPECT_EQ(update.ack, seq + 65535);
  EXPECT_GE(update.window, 2 * kMss);
}

TEST_F(StackPacket, OutOfOrderDataWaitsForTheHole) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  fromPeer(peerHeader(kAck, seq + 5, iss + 1), text("world"));
  Sent dup = takeOne();
  EXPECT_EQ(dup.ack, seq) << "an out-of-order segment is acknowledged at once";
  fromPeer(peerHeader(kAck | kFin, seq + 10, iss + 1), text("!"));
  EXPECT_EQ(takeOne().ack, seq);
  fromPeer(peerHeader(kAck, seq, iss + 1), text("hello"));
  Sent ack = takeOne();
  EXPECT_EQ(ack.ack, seq + 12) << "hole filled: data and FIN acknowledged";
  auto all = testing::readAll(conn());
  EXPECT_EQ(all.data, text("helloworld!"));
  EXPECT_TRUE(is(*all.error, kEndOfFile));
  EXPECT_EQ(conn().state(), TcpState::CloseWait);
}

TEST_F(StackPacket, OutOfOrderQueueIsBounded) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  const auto limit = static_cast<std::uint32_t>(TcpConfig{}.outOfOrderSegments);
  for (std::uint32_t i = 1; i <= limit + 40; ++i) {
    fromPeer(peerHeader(kAck, seq + i, iss + 1), text("x"));
  }
  take();
  fromPeer(peerHeader(kAck, seq, iss + 1), text("x"));
  EXPECT_EQ(takeOne().ack, seq + 1 + limit) << "only the first segments beyond the hole were kept";
}

TEST_F(StackPacket, DelayedAckWaitsForDataToRideAlong) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  fromPeer(peerHeader(kAck | kPsh, seq, iss + 1), text("cmd\n"));
  EXPECT_TRUE(take().empty()) << "the acknowledgement should wait briefly";
  Bytes buffer(10);
  ASSERT_TRUE(conn().read(buffer));
  ASSERT_TRUE(conn().write(text("answer\n")));
  Sent answer = takeOne();
  EXPECT_EQ(answer.ack, seq + 4) << "the answer carries the acknowledgement";
  // Without an answer the acknowledgement goes out when its timer runs out.
  fromPeer(peerHeader(kAck | kPsh, seq + 4, iss + 8), text("more"));
  EXPECT_TRUE(take().empty());
  advance(TcpConfig{}.delayedAck);
  EXPECT_EQ(takeOne().ack, seq + 8);
  // Every second full segment is acknowledged at once.
  fromPeer(peerHeader(kAck, seq + 8, iss + 8), Bytes(1240, 'z'));
  EXPECT_TRUE(take().empty());
  fromPeer(peerHeader(kAck, seq + 1248, iss + 8), Bytes(1240, 'z'));
  EXPECT_EQ(takeOne().ack, seq + 2488);
}

TEST_F(StackPacket, ResetChecksFollowRfc5961) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  fromPeer(peerHeader(kRst, seq + 100));  // in the window, not exact
  Sent challenge = takeOne();
  EXPECT_EQ(challenge.flags, kAck);
  EXPECT_EQ(challenge.ack, seq);
  fromPeer(peerHeader(kRst, seq + 200000));  // outside the window: ignored
  EXPECT_TRUE(take().empty());
  fromPeer(peerHeader(kSyn, seq + 50));  // a SYN on an open connection: challenge too
  EXPECT_EQ(takeOne().flags, kAck);
  EXPECT_EQ(conn().state(), TcpState::Established);
  fromPeer(peerHeader(kRst, seq));
  EXPECT_TRUE(take().empty());
  Bytes buffer(1);
  EXPECT_TRUE(is(conn().read(buffer).error(), kConnectionReset));
  (void)iss;
}

TEST_F(StackPacket, UnacceptableSegmentsAreAnsweredWithAnAck) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  fromPeer(peerHeader(kAck, seq - 10, iss + 1), text("old"));  // entirely before rcvNxt
  EXPECT_EQ(takeOne().ack, seq);
  fromPeer(peerHeader(kAck, seq + 70000, iss + 1), text("far"));  // beyond the window
  EXPECT_EQ(takeOne().ack, seq);
  fromPeer(peerHeader(kAck, seq, iss + 5000));  // acknowledges data never sent
  EXPECT_EQ(takeOne().flags, kAck);
  fromPeer(peerHeader(kAck | kPsh, seq - 2, iss + 1), text("abcdef"));  // overlaps: trimmed
  advance(TcpConfig{}.delayedAck);
  EXPECT_EQ(takeOne().ack, seq + 4);
  Bytes buffer(10);
  auto n = conn().read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*n)), text("cdef"));
}

TEST_F(StackPacket, AcknowledgementsOnUnacceptableSegmentsAreUsed) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  // Behind rcvNxt, as from a peer that rewound after a timeout: answered, and its ACK counts.
  fromPeer(peerHeader(kAck | kPsh, seq, iss + 1), text("abc"));
  ASSERT_TRUE(conn().write(text("one")));
  take();
  fromPeer(peerHeader(kAck, seq, iss + 4));
  EXPECT_EQ(takeOne().ack, seq + 3) << "a segment behind rcvNxt is answered";
  advance(5s);
  EXPECT_TRUE(take().empty()) << "the acknowledgement was ignored: data resent";

  // With our window shut, the peer resends old data that acknowledges ours.
  std::uint32_t next = seq + 3;
  for (std::size_t filled = 3; filled < 65535;) {
    std::size_t n = std::min<std::size_t>(1240, 65535 - filled);
    fromPeer(peerHeader(kAck, seq + static_cast<std::uint32_t>(filled), iss + 4), Bytes(n, 'w'));
    filled += n;
    next = seq + static_cast<std::uint32_t>(filled);
  }
  advance(TcpConfig{}.delayedAck);
  auto acks = take();
  ASSERT_FALSE(acks.empty());
  ASSERT_EQ(acks.back().window, 0);
  ASSERT_TRUE(conn().write(text("two")));
  EXPECT_EQ(takeOne().seq, iss + 4);
  fromPeer(peerHeader(kAck, next - 1240, iss + 7), Bytes(1240, 'w'));
  Sent answer = takeOne();
  EXPECT_EQ(answer.ack, next);
  EXPECT_EQ(answer.window, 0);
  advance(5s);
  EXPECT_TRUE(take().empty()) << "the acknowledgement was ignored: data resent";
}

TEST_F(StackPacket, ActiveCloseGoesThroughTimeWait) {
  TcpConfig config;
  config.timeWait = 5s;
  start(config);
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  ASSERT_TRUE(conn().close());
  Sent fin = takeOne();
  EXPECT_EQ(fin.flags, kFin | kAck);
  EXPECT_EQ(fin.seq, iss + 1);
  fromPeer(peerHeader(kAck, seq, iss + 2));  // FIN-WAIT-2
  EXPECT_TRUE(take().empty());
  fromPeer(peerHeader(kAck | kFin, seq, iss + 2));
  Sent last = takeOne();
  EXPECT_EQ(last.ack, seq + 1);
  EXPECT_EQ(stack_->connectionCount(), 1u);  // TIME-WAIT
  // A repeated FIN is acknowledged again.
  advance(2s);
  fromPeer(peerHeader(kAck | kFin, seq, iss + 2));
  EXPECT_EQ(takeOne().ack, seq + 1);
  advance(config.timeWait);
  EXPECT_EQ(stack_->connectionCount(), 0u);
}

TEST_F(StackPacket, NewSynMayReuseAddressesInTimeWait) {
  ASSERT_NO_FATAL_FAILURE(closeIntoTimeWait());
  std::uint32_t seq = kPeerIsn + 1;
  ASSERT_EQ(stack_->connectionCount(), 1u);
  // An old SYN (not beyond the old connection) is only acknowledged...
  fromPeer(peerHeader(kSyn, seq - 100));
  EXPECT_EQ(takeOne().flags, kAck);
  // ...a new one opens a new connection.
  fromPeer(peerHeader(kSyn, seq + 100000));
  Sent synAck = takeOne();
  EXPECT_EQ(synAck.flags, kSyn | kAck);
  EXPECT_EQ(synAck.ack, seq + 100001);
}

TEST_F(StackPacket, AnActiveOpenInAFullTableTakesTheRoomOfATimeWaitEntry) {
  // A client that opens many short connections fills the table with its own TIME-WAIT entries.
  start(TcpConfig{}, [](StackOptions& o) { o.maxConnections = 1; });
  ASSERT_NO_FATAL_FAILURE(closeIntoTimeWait());

  Context dialing = Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&] { return stack_->connect(dialing, kPeer, kPeerPort + 1); });
  // Either its SYN leaves, or the connect returns at once, refused.
  Sent syn;
  while (syn.flags == 0 && pending.wait_for(1ms) != std::future_status::ready) {
    if (auto s = take(); !s.empty()) syn = s.front();
  }
  dialing.cancel();
  auto refused = pending.get();
  EXPECT_EQ(syn.flags, kSyn) << (refused ? "" : refused.error().text());
}

TEST_F(StackPacket, APeerOpeningAgainWithASmallerSequenceNumberIsNotKeptOutByTimeWait) {
  ASSERT_NO_FATAL_FAILURE(closeIntoTimeWait());
  // The peer started afresh and picked the same port with a smaller sequence number: its SYN
  // is answered by an ACK of the old connection, which it answers with a reset (RFC 9293,
  // SYN-SENT) at the sequence number that ACK named...
  fromPeer(peerHeader(kSyn, kPeerIsn - 5000));
  Sent ack = takeOne();
  ASSERT_EQ(ack.flags, kAck);
  fromPeer(peerHeader(kRst, ack.ack));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(stack_->connectionCount(), 0u) << "the reset ends TIME-WAIT";
  // ...and its SYN sent again opens.
  fromPeer(peerHeader(kSyn, kPeerIsn - 5000));
  EXPECT_EQ(takeOne().flags, kSyn | kAck);
}

TEST_F(StackPacket, AResetInTimeWaitKeepsWhatIsStillToBeRead) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  ASSERT_TRUE(conn().closeWrite());
  take();
  fromPeer(peerHeader(kAck, seq, iss + 2), text("unread"));
  take();
  fromPeer(peerHeader(kAck | kFin, seq + 6, iss + 2));
  take();
  ASSERT_EQ(conn().state(), TcpState::TimeWait);
  // The peer's FIN arrives a second time; the peer, done and gone, answers our ACK of it
  // with a reset at exactly the acknowledged number.
  fromPeer(peerHeader(kAck | kFin, seq + 6, iss + 2));
  Sent ack = takeOne();
  fromPeer(peerHeader(kRst, ack.ack));
  EXPECT_EQ(stack_->connectionCount(), 0u);
  auto all = testing::readAll(conn());
  EXPECT_EQ(all.data, text("unread"));
  ASSERT_TRUE(all.error);
  EXPECT_TRUE(is(*all.error, kEndOfFile)) << all.error->text();
}

TEST_F(StackPacket, ClosedConnectionGivesUpWaitingForThePeersFin) {
  TcpConfig config;
  config.finWait2Timeout = 3s;
  start(config);
  std::uint32_t iss = handshake();
  ASSERT_TRUE(conn().close());
  take();
  fromPeer(peerHeader(kAck, kPeerIsn + 1, iss + 2));  // FIN-WAIT-2; the peer never finishes
  advance(3s);
  EXPECT_EQ(stack_->connectionCount(), 0u);
}

TEST_F(StackPacket, ActiveOpenSendsSynAndHandlesSimultaneousOpen) {
  auto pending = std::async(std::launch::async, [&] {
    return stack_->connect(Context::background(), kPeer, kPeerPort);
  });
  Sent syn;
  for (int i = 0; i < 1000 && syn.flags == 0; ++i) {
    auto s = take();
    if (!s.empty()) syn = s.front();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(syn.flags, kSyn);
  EXPECT_EQ(syn.mss, kTunnelMss);
  // The peer's own SYN crosses ours: we answer SYN-ACK, it answers SYN-ACK.
  TcpHeader theirs;
  theirs.source = kPeer;
  theirs.destination = kUs;
  theirs.sourcePort = kPeerPort;
  theirs.destinationPort = syn.sourcePort;
  theirs.seq = 5000;
  theirs.flags = kSyn;
  theirs.window = 65535;
  theirs.mss = 1240;
  fromPeer(theirs);
  Sent synAck = takeOne();
  EXPECT_EQ(synAck.flags, kSyn | kAck);
  EXPECT_EQ(synAck.seq, syn.seq);
  EXPECT_EQ(synAck.ack, 5001u);
  theirs.flags = kSyn | kAck;
  theirs.ack = syn.seq + 1;
  fromPeer(theirs);
  auto c = pending.get();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->state(), TcpState::Established);
}

TEST_F(StackPacket, AbortingAPeerReturnsOnlyOnceItsResetsHaveLeft) {
  std::uint32_t iss = handshake();
  // Another thread is sending, held up in the output: the reset queues behind its segment.
  std::promise<void> release;
  {
    std::lock_guard lock(mutex_);
    outputGate_ = release.get_future().share();
  }
  auto writer = std::async(std::launch::async, [&] { return conn().write(std::span<const std::uint8_t>(text("x"))); });
  for (int i = 0; i < 1000 && stack_->stats().sent < 2; ++i) std::this_thread::sleep_for(1ms);
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  stack_->abortConnectionsWith(PeerId{});
  // Whoever cut the peer off may now drop its session: the reset must already be out.
  auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, text("x"));
  EXPECT_TRUE(sent[1].has(kRst));
  EXPECT_EQ(sent[1].seq, iss + 2);
  releaser.get();
  EXPECT_TRUE(writer.get());
}

TEST_F(StackPacket, AConnectionOutOfTheTableNeverReentersTheTimerIndex) {
  // The handler half-closes and reads to the end; the peer's FIN puts the connection in
  // TIME-WAIT, and its entry goes while the handler still holds it. The handler then closes
  // and lets go. Nothing may be left in the timer index pointing at it.
  struct Case {
    const char* name;
    std::size_t maxConnections;
    std::uint16_t newPort;  // the port of the SYN that takes the entry
  };
  const Case cases[] = {
      {"a new SYN on the same ports", StackOptions::kDefaultMaxConnections, kPeerPort},
      {"a SYN that needs room in a full table", 1, kPeerPort + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpConfig config;
    start(config, [&](StackOptions& o) { o.maxConnections = c.maxConnections; });
    std::uint32_t iss = handshake();
    std::uint32_t seq = kPeerIsn + 1;
    fromPeer(peerHeader(kAck | kPsh, seq, iss + 1), text("last words"));
    ASSERT_TRUE(conn().closeWrite());
    take();
    fromPeer(peerHeader(kAck | kFin, seq + 10, iss + 2));
    ASSERT_EQ(takeOne().ack, seq + 11);
    ASSERT_EQ(conn().state(), TcpState::TimeWait);

    auto syn = peerHeader(kSyn, seq + 100000);
    syn.sourcePort = c.newPort;
    fromPeer(syn);
    Sent synAck = takeOne();
    ASSERT_EQ(synAck.flags, kSyn | kAck);
    ackSynFrom({}, c.newPort, synAck);
    ASSERT_EQ(accepted_.size(), 2u);

    // The first handler reads what was left, returns and drops its connection.
    auto all = testing::readAll(conn());
    EXPECT_EQ(all.data, text("last words"));
    (void)conn().close();
    accepted_.erase(accepted_.begin());
    EXPECT_EQ(stack_->nextTimer(), std::nullopt) << "a connection out of the table has a timer";
    advance(config.timeWait + 1s);  // would touch the freed connection through the index
    EXPECT_EQ(conn().state(), TcpState::Established);
    EXPECT_EQ(stack_->connectionCount(), 1u);
  }
}

TEST_F(StackPacket, AClosedConnectionEndsWithinItsLifetimeHoweverThePeerAnswers) {
  // The peer keeps its window shut and answers every probe without taking anything, so our
  // data and FIN never leave; only the overall limit ends the connection.
  struct Case {
    const char* name;
    bool peerClosedFirst;
  };
  for (const auto& c : {Case{"FIN-WAIT-1", false}, Case{"LAST-ACK", true}}) {
    SCOPED_TRACE(c.name);
    TcpConfig config;
    config.closedLifetime = 30s;
    start(config);
    std::uint32_t iss = handshake(1240, /*peerWindow=*/0);
    std::uint32_t seq = kPeerIsn + 1;
    if (c.peerClosedFirst) {
      fromPeer(peerHeader(kAck | kFin, seq, iss + 1, 0));
      take();
      seq += 1;
    }
    ASSERT_TRUE(conn().write(text("a response nobody takes")));
    ASSERT_TRUE(conn().close());
    bool reset = false;
    for (Duration elapsed = 0s; elapsed < config.closedLifetime + 1s && !reset; elapsed += 100ms) {
      advance(100ms);
      for (const Sent& sent : take()) {
        if (sent.has(kRst)) {
          reset = true;
          EXPECT_GE(elapsed + 100ms, config.closedLifetime);
        } else {
          fromPeer(peerHeader(kAck, seq, iss + 1, 0));  // "still shut"
        }
      }
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(stack_->connectionCount(), 0u);
  }
}

TEST_F(StackPacket, OneGroupCannotTakeMoreThanItsShareOfConnections) {
  const PeerId other = peerId(9);
  // The greedy side sends its SYNs from its keys in turn; the keys of one owner are one group.
  struct Case {
    const char* name;
    std::vector<PeerId> keys;
  };
  for (const auto& c : {Case{"one key", {peerId(1)}}, Case{"three keys of one owner", {peerId(1), peerId(2), peerId(3)}}}) {
    SCOPED_TRACE(c.name);
    auto keyAt = [&c](std::size_t i) { return c.keys[i % c.keys.size()]; };
    auto limits = [](StackOptions& o) {
      o.maxPendingPerGroup = 2;
      o.maxConnectionsPerGroup = 3;
      o.groupOf = [](const PeerId& peer) { return peer.bytes[0] <= 3 ? peerId(1) : peer; };
    };
    {
      SCOPED_TRACE("handshakes in progress");
      start(TcpConfig{}, limits);
      listen();
      ASSERT_TRUE(synFrom(keyAt(0), 50001));
      auto second = synFrom(keyAt(1), 50002);
      ASSERT_TRUE(second);
      EXPECT_FALSE(synFrom(keyAt(2), 50003)) << "a third handshake at once";
      EXPECT_EQ(stack_->stats().synsOverGroupLimit, 1u);
      EXPECT_TRUE(synFrom(other, 50003)) << "another peer is not held up";
      ackSynFrom(keyAt(1), 50002, *second);  // one handshake completes: room for the next
      EXPECT_TRUE(synFrom(keyAt(2), 50004));
    }
    {
      SCOPED_TRACE("open connections");
      start(TcpConfig{}, limits);
      listen();
      for (std::size_t i = 0; i < 3; ++i) {
        auto port = static_cast<std::uint16_t>(50001 + i);
        auto synAck = synFrom(keyAt(i), port);
        ASSERT_TRUE(synAck);
        ackSynFrom(keyAt(i), port, *synAck);
      }
      ASSERT_EQ(accepted_.size(), 3u);
      EXPECT_EQ(accepted_[2]->group(), peerId(1));
      EXPECT_FALSE(synFrom(keyAt(3), 50004));
      EXPECT_TRUE(synFrom(other, 50004));
      // A connection the application closed counts until it has ended.
      ASSERT_TRUE(accepted_[0]->close());
      Sent fin = takeOne();
      EXPECT_FALSE(synFrom(keyAt(4), 50005));
      // Ended in TIME-WAIT, it no longer counts: those entries make way when the table fills.
      auto finAck = peerHeader(kAck | kFin, fin.ack, fin.seq + 1);
      finAck.sourcePort = 50001;
      fromPeer(finAck, {}, keyAt(0));
      take();
      ASSERT_EQ(accepted_[0]->state(), TcpState::TimeWait);
      EXPECT_TRUE(synFrom(keyAt(4), 50005));
    }
  }
}

TEST_F(StackPacket, PeersSharingAnAddressNeverReachEachOthersConnections) {
  // Tunnel addresses can collide: the link's peer, not the address, decides.
  const PeerId owner = peerId(1);
  const PeerId intruder = peerId(2);
  listen();
  auto synAck = synFrom(owner, kPeerPort);
  ASSERT_TRUE(synAck);
  ackSynFrom(owner, kPeerPort, *synAck);
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(conn().peer(), owner);
  std::uint32_t seq = kPeerIsn + 1;
  std::uint32_t iss = synAck->seq;

  // The same addresses and ports, sequence numbers that would be right: nothing reaches it.
  fromPeer(peerHeader(kAck | kPsh, seq, iss + 1), text("injected"), intruder);
  Sent reset = takeOne();
  EXPECT_TRUE(reset.has(kRst)) << "answered as a stray segment to a listening port";
  EXPECT_EQ(reset.to, intruder);
  fromPeer(peerHeader(kRst, seq), {}, intruder);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(conn().state(), TcpState::Established);

  // The intruder's own connection on the same ports is a separate one.
  auto other = synFrom(intruder, kPeerPort, kPeerIsn + 5000);
  ASSERT_TRUE(other);
  ackSynFrom(intruder, kPeerPort, *other);
  ASSERT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(accepted_[1]->peer(), intruder);
  EXPECT_EQ(stack_->connectionCountWith(owner), 1u);
  EXPECT_EQ(stack_->connectionCountWith(intruder), 1u);

  fromPeer(peerHeader(kAck | kPsh, seq, iss + 1), text("genuine"), owner);
  ASSERT_TRUE(conn().write(text("answer")));
  for (const Sent& sent : take()) EXPECT_EQ(sent.to, owner);
  Bytes buffer(32);
  auto n = conn().read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(*n)), text("genuine"));

  stack_->abortConnectionsWith(intruder);
  EXPECT_EQ(accepted_[1]->state(), TcpState::Closed);
  EXPECT_EQ(conn().state(), TcpState::Established);
}

TEST_F(StackPacket, DataStoredWhereTheFinLandsIsNotPartOfTheStream) {
  std::uint32_t iss = handshake();
  std::uint32_t seq = kPeerIsn + 1;
  fromPeer(peerHeader(kAck, seq + 5, iss + 1), text("extra"));  // kept out of order
  EXPECT_EQ(takeOne().ack, seq);
  fromPeer(peerHeader(kAck | kFin, seq, iss + 1), text("hello"));  // the stream ends after "hello"
  EXPECT_EQ(takeOne().ack, seq + 6) << "only the data before the FIN and the FIN are acknowledged";
  auto all = testing::readAll(conn());
  EXPECT_EQ(all.data, text("hello"));
  ASSERT_TRUE(all.error);
  EXPECT_TRUE(is(*all.error, kEndOfFile));
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
