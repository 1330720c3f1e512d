/*
 * Tests the client side of the relay login and framing without a socket: bytes go in through
 * receive(), and replies and events are collected with takeOutput() and takeEvents(). The test
 * plays the relay, since it holds both private keys and can open what the client seals. The order
 * is fixed: upgrade request, greeting with the relay key, ClientInfo, then ServerInfo, after which
 * frames take effect. Taking output or events empties them, so tests drain what the login left
 * behind before counting anything new.
 */
#include "tunnelnet/derp/client_session.h"

#include <gtest/gtest.h>

namespace velon::tunnelnet::derp {
namespace {

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// The blank line at the end closes the HTTP part; bytes after it are read as frames, even when
// they arrive in the same buffer.
constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = generateNodePrivateKey().value();
    relay_ = generateNodePrivateKey().value();
  }

  // The upgrade answer and the ServerKey frame in one buffer, so the session has to switch from
  // HTTP to frames in the middle of its input.
  std::vector<std::uint8_t> greeting() const {
    std::vector<std::uint8_t> out = text(kSwitching);
    appendFrame(out, FrameType::ServerKey, serverKeyPayload(relay_.publicKey()));
    return out;
  }

  // Decodes the client's output with the library's own decoder, stopping when next() finds no
  // further whole frame.
  std::vector<Frame> framesOf(const std::vector<std::uint8_t>& bytes) {
    FrameDecoder decoder;
    decoder.feed(bytes);
    std::vector<Frame> out;
    while (auto next = decoder.next().value()) out.push_back(std::move(*next));
    return out;
  }

  // Runs the session through the upgrade and login.
  void logIn(ClientSession& session) {
    // Drops the upgrade request. It is HTTP text, and left in place it would be decoded as frames
    // below.
    session.takeOutput();
    ASSERT_TRUE(session.receive(greeting()));
    auto sent = framesOf(session.takeOutput());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].type, static_cast<std::uint8_t>(FrameType::ClientInfo));
    // Opening the box with the relay's private key proves that the client sealed it to the key
    // announced in the greeting.
    auto info = openClientInfo(sent[0].payload, relay_);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->clientKey, client_.publicKey());
    EXPECT_EQ(info->json, kClientInfoJson);
    auto serverInfo = sealServerInfo(relay_, client_.publicKey(), kServerInfoJson).value();
    ASSERT_TRUE(session.receive(encodeFrame(FrameType::ServerInfo, serverInfo)));
    ASSERT_TRUE(session.loggedIn());
  }

  NodePrivateKey client_;
  NodePrivateKey relay_;
};

TEST_F(ClientSessionTest, SendsTheUpgradeRequestFirst) {
  ClientSession session(client_, "relay.example", true);
  auto out = session.takeOutput();
  std::string request(out.begin(), out.end());
  EXPECT_TRUE(request.starts_with("GET /derp HTTP/1.1\r\nHost: relay.example\r\nConnection: Upgrade\r\nUpgrade: DERP\r\n"))
      << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n"));
}

TEST_F(ClientSessionTest, LogsInAndAnnouncesItsHomeRelay) {
  // A home relay gets one NotePreferred frame with the payload byte 1 directly after the login;
  // for another relay the client stays quiet.
  for (bool home : {true, false}) {
    SCOPED_TRACE(home);
    ClientSession session(client_, "relay.example", home);
    logIn(session);
    EXPECT_EQ(session.relayKey(), relay_.publicKey());
    auto events = session.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<LoggedIn>(events[0]));
    auto sent = framesOf(session.takeOutput());
    if (home) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].type, static_cast<std::uint8_t>(FrameType::NotePreferred));
      EXPECT_EQ(sent[0].payload, std::vector<std::uint8_t>{1});
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(ClientSessionTest, HandlesTheFramesOfALoggedInConnection) {
  ClientSession session(client_, "relay.example", false);
  logIn(session);
  // Removes the LoggedIn event, so the indexes below start with the first frame sent here.
  session.takeEvents();
  NodePublicKey peer = generateNodePrivateKey().value().publicKey();
  // Seven frames in a single receive(). Four become events, the ping becomes output, and the
  // keepalive and the unknown type 0x42 leave no trace.
  std::vector<std::uint8_t> in;
  appendFrame(in, FrameType::KeepAlive, {});
  appendFrame(in, FrameType::Ping, text("12345678"));
  appendFrame(in, FrameType::RecvPacket, addressedPayload(peer, text("hello")).value());
  appendFrame(in, FrameType::PeerGone, peerGonePayload({peer, PeerGoneReason::NotHere}));
  appendFrame(in, static_cast<FrameType>(0x42), text("unknown types are skipped"));
  appendFrame(in, FrameType::Health, text("overloaded"));
  appendFrame(in, FrameType::Restarting, restartingPayload({250, 5000}));
  ASSERT_TRUE(session.receive(in));

  auto sent = framesOf(session.takeOutput());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, static_cast<std::uint8_t>(FrameType::Pong));
  // The pong must echo the 8 bytes of the ping, as that is how the sender matches the answer to
  // its question.
  EXPECT_EQ(sent[0].payload, text("12345678"));

  auto events = session.takeEvents();
  ASSERT_EQ(events.size(), 4u);
  auto& packet = std::get<PacketReceived>(events[0]);
  EXPECT_EQ(packet.source, peer);
  EXPECT_EQ(packet.packet, text("hello"));
  EXPECT_EQ(std::get<PeerGoneReceived>(events[1]).message.reason, PeerGoneReason::NotHere);
  EXPECT_EQ(std::get<HealthReceived>(events[2]).problem, "overloaded");
  EXPECT_EQ(std::get<RestartingReceived>(events[3]).message.reconnectInMs, 250u);
}

TEST_F(ClientSessionTest, SkipsAnOversizedPacketAndKeepsTheConnection) {
  ClientSession session(client_, "relay.example", false);
  logIn(session);
  session.takeEvents();
  NodePublicKey peer = generateNodePrivateKey().value().publicKey();
  // Within the frame limit, one byte above the packet limit.
  std::vector<std::uint8_t> oversized(peer.bytes.begin(), peer.bytes.end());
  // The payload starts with the sender's 32-byte key; resize keeps those bytes and fills the
  // packet behind them.
  oversized.resize(kKeySize + kMaxPacketSize + 1, 0x5a);
  std::vector<std::uint8_t> in;
  appendFrame(in, FrameType::RecvPacket, oversized);
  // A normal packet right behind the oversized one shows that the whole frame was consumed and the
  // stream is still aligned.
  appendFrame(in, FrameType::RecvPacket, addressedPayload(peer, text("after")).value());
  ASSERT_TRUE(session.receive(in));
  EXPECT_EQ(session.oversizedPacketsDropped(), 1u);
  auto events = session.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PacketReceived>(events[0]).packet, text("after"));
  // A packet of exactly the limit still arrives.
  std::vector<std::uint8_t> largest(peer.bytes.begin(), peer.bytes.end());
  largest.resize(kKeySize + kMaxPacketSize, 0x5a);
  ASSERT_TRUE(session.receive(encodeFrame(FrameType::RecvPacket, largest)));
  events = session.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PacketReceived>(events[0]).packet.size(), kMaxPacketSize);
}

TEST_F(ClientSessionTest, EndsTheConnectionOnBadInput) {
  auto withGreeting = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> out = greeting();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Input for faults that count only once logged in: a complete greeting and a valid ServerInfo
  // come before the faulty frame, all in one buffer.
  auto afterLogin = [&](std::vector<std::uint8_t> tail) {
    auto frames = encodeFrame(FrameType::ServerInfo, sealServerInfo(relay_, client_.publicKey(), kServerInfoJson).value());
    frames.insert(frames.end(), tail.begin(), tail.end());
    return withGreeting(frames);
  };
  std::vector<std::uint8_t> badMagic = text(kSwitching);
  auto magic = serverKeyPayload(relay_.publicKey());
  // Byte 7 belongs to the magic in front of the key, so the key itself stays valid and the magic
  // check alone has to reject the frame.
  magic[7] ^= 0xff;
  appendFrame(badMagic, FrameType::ServerKey, magic);
  std::vector<std::uint8_t> noKeyFirst = text(kSwitching);
  appendFrame(noKeyFirst, FrameType::KeepAlive, {});
  // Properly sealed for this client, but by a key other than the one in the greeting, so opening
  // it must fail.
  auto wrongBox = sealServerInfo(generateNodePrivateKey().value(), client_.publicKey(), kServerInfoJson).value();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
  };
  // The oversize frame is just a five-byte header: type 0x05 and the big-endian length 0x00100001,
  // or 1,048,577, one above 1 MiB. It must be refused on the declared length, without waiting for
  // a body. The endless headers are one byte over their limit with no blank line, and the short
  // ping has 7 bytes instead of 8.
  const Case cases[] = {
      {"refused upgrade", text("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
      {"not http", text("SSH-2.0-OpenSSH\r\n\r\n")},
      {"endless headers", text(std::string(kMaxUpgradeResponseSize + 1, 'a'))},
      {"frame before key", noKeyFirst},
      {"bad key magic", badMagic},
      {"server info from another key", withGreeting(encodeFrame(FrameType::ServerInfo, wrongBox))},
      {"server info truncated", withGreeting(encodeFrame(FrameType::ServerInfo, text("short")))},
      {"oversize frame", withGreeting({0x05, 0x00, 0x10, 0x00, 0x01})},
      {"short ping", afterLogin(encodeFrame(FrameType::Ping, text("1234567")))},
      {"short packet", afterLogin(encodeFrame(FrameType::RecvPacket, text("tiny")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session(client_, "relay.example", true);
    session.takeOutput();
    EXPECT_FALSE(session.receive(c.input));
    // Holds for the afterLogin cases too: the login in the same buffer succeeded, but the error
    // behind it must clear that state.
    EXPECT_FALSE(session.loggedIn());
    // A keepalive is harmless on a working session, so its refusal shows that the failure is
    // permanent.
    EXPECT_FALSE(session.receive(encodeFrame(FrameType::KeepAlive, {})));  // stays failed
  }
}

TEST_F(ClientSessionTest, ActsOnNothingButTheLoginAnswerBeforeLoggingIn) {
  // Between its key and its ServerInfo the relay has proven nothing: its frames are skipped.
  ClientSession session(client_, "relay.example", false);
  session.takeOutput();
  ASSERT_TRUE(session.receive(greeting()));
  session.takeOutput();  // ClientInfo
  NodePublicKey peer = generateNodePrivateKey().value().publicKey();
  std::vector<std::uint8_t> early;
  appendFrame(early, FrameType::Ping, text("12345678"));
  appendFrame(early, FrameType::RecvPacket, addressedPayload(peer, text("too early")).value());
  appendFrame(early, FrameType::PeerGone, peerGonePayload({peer, PeerGoneReason::Disconnected}));
  appendFrame(early, FrameType::Health, text("pretend trouble"));
  appendFrame(early, FrameType::Restarting, restartingPayload({1, 1}));
  appendFrame(early, FrameType::Ping, text("short"));  // malformed, and skipped all the same
  ASSERT_TRUE(session.receive(early));
  // Skipped frames must not be held back for later either: after the real login below, LoggedIn is
  // the single event.
  EXPECT_TRUE(session.takeEvents().empty());
  EXPECT_TRUE(session.takeOutput().empty()) << "no pong before the login";
  EXPECT_FALSE(session.loggedIn());

  auto serverInfo = sealServerInfo(relay_, client_.publicKey(), kServerInfoJson).value();
  ASSERT_TRUE(session.receive(encodeFrame(FrameType::ServerInfo, serverInfo)));
  auto events = session.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LoggedIn>(events[0]));
}

TEST_F(ClientSessionTest, AcceptsTheGreetingInAnyPieces) {
  // Sealed once and reused, because each session in the loop has the same client and relay keys.
  auto serverInfo = encodeFrame(FrameType::ServerInfo, sealServerInfo(relay_, client_.publicKey(), kServerInfoJson).value());
  // Single bytes split the HTTP terminator and each frame header; pieces of 3 and 17 bytes also
  // straddle the border between the HTTP answer and the first frame.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    SCOPED_TRACE(chunk);
    ClientSession session(client_, "relay.example", true);
    auto in = greeting();
    for (std::size_t at = 0; at < in.size(); at += chunk) {
      ASSERT_TRUE(session.receive(std::span(in).subspan(at, std::min(chunk, in.size() - at))));
    }
    for (std::size_t at = 0; at < serverInfo.size(); at += chunk) {
      ASSERT_TRUE(session.receive(std::span(serverInfo).subspan(at, std::min(chunk, serverInfo.size() - at))));
    }
    EXPECT_TRUE(session.loggedIn());
  }
}

}  // namespace
}  // namespace velon::tunnelnet::derp
