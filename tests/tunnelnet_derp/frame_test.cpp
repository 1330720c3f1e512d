/*
 * Checks the relay wire format at three levels: cutting a byte stream into frames, the payloads
 * inside them, and the sealed boxes of the login. FrameDecoder is fed chunks and then drained with
 * next, which yields a frame, nothing yet, or an error. Payload builders are run against their
 * parsers, and a table feeds the parsers sizes on both sides of their limits. The login boxes are
 * opened with the right keys first, then with wrong keys and damaged bytes.
 */
#include "tunnelnet/derp/frame.h"

#include <gtest/gtest.h>

#include <functional>

namespace velon::tunnelnet::derp {
namespace {

// Takes ints so that callers can write plain literals; each is cut to its low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// One repeated byte is enough where a key is only copied and compared; the login tests generate
// real ones.
NodePublicKey keyOf(std::uint8_t fill) {
  NodePublicKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(FrameDecoder, ReassemblesFramesSplitAnywhere) {
  // With a five-byte header per frame the stream is 5 + 13 + 6 = 24 bytes long, so the chunk sizes
  // run from single bytes to everything at once.
  std::vector<std::uint8_t> stream;
  appendFrame(stream, FrameType::KeepAlive, {});
  appendFrame(stream, FrameType::Ping, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // The decoder reports the type as a raw byte, so a number cast into the enum has to come out
  // unchanged.
  appendFrame(stream, static_cast<FrameType>(0x7f), bytes({9}));
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    FrameDecoder decoder;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The minimum keeps the last chunk inside the stream: chunks of 7 start at 0, 7, 14 and 21,
      // and the last one holds only 3 bytes.
      decoder.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      // One feed can complete several frames, all three when the chunk is 24 bytes, so next is
      // called until it has none left.
      for (;;) {
        auto next = decoder.next();
        // There are two layers: the outer result tells whether the stream is still valid, the
        // inner optional whether a whole frame has arrived.
        ASSERT_TRUE(next) << next.error().text();
        if (!*next) break;
        frames.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, 0x06);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].payload, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(frames[2].type, 0x7f);
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, RefusesFramesAboveOneMebibyte) {
  FrameDecoder exact;
  std::vector<std::uint8_t> header = bytes({0x05, 0x00, 0x10, 0x00, 0x00});  // exactly 1 MiB: allowed
  exact.feed(header);
  // Only the header has been fed, so the answer is "no frame yet" and not an error.
  auto waiting = exact.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);

  FrameDecoder over;
  // The length is 1,048,577, one above the limit. It is refused from the header alone, before any
  // payload is buffered.
  over.feed(bytes({0x05, 0x00, 0x10, 0x00, 0x01}));
  EXPECT_FALSE(over.next());
  EXPECT_FALSE(over.next());  // and stays failed
}

TEST(FramePayloads, RejectMalformedPayloads) {
  std::vector<std::uint8_t> key(32, 7);
  std::vector<std::uint8_t> goodServerKey(kServerKeyMagic.begin(), kServerKeyMagic.end());
  goodServerKey.insert(goodServerKey.end(), key.begin(), key.end());
  std::vector<std::uint8_t> badMagic = goodServerKey;
  badMagic[0] ^= 1;
  // The limit applies to the packet without the 32-byte key in front of it, so the largest valid
  // payload is 32 + kMaxPacketSize bytes.
  std::vector<std::uint8_t> bigPacket(32 + kMaxPacketSize + 1, 0);
  std::vector<std::uint8_t> maxPacket(32 + kMaxPacketSize, 0);

  struct Case {
    const char* name;
    std::function<bool(std::span<const std::uint8_t>)> parse;
    std::vector<std::uint8_t> payload;
    bool ok;
  };
  // The parsers return different result types; reducing each to a bool lets them share one table.
  auto ok = [](auto result) { return result.has_value(); };
  // A bare 32-byte key is valid twice: as a packet with an empty body, and as a peer-gone notice
  // without its reason byte. A ping must have exactly 8 bytes, so both 7 and 9 fail.
  const Case cases[] = {
      {"server key", [&](auto p) { return ok(parseServerKey(p)); }, goodServerKey, true},
      {"server key bad magic", [&](auto p) { return ok(parseServerKey(p)); }, badMagic, false},
      {"server key short", [&](auto p) { return ok(parseServerKey(p)); },
       std::vector<std::uint8_t>(goodServerKey.begin(), goodServerKey.end() - 1), false},
      {"server key empty", [&](auto p) { return ok(parseServerKey(p)); }, {}, false},
      {"packet empty body", [&](auto p) { return ok(parseAddressedPacket(p)); }, key, true},
      {"packet short key", [&](auto p) { return ok(parseAddressedPacket(p)); }, std::vector<std::uint8_t>(31, 1), false},
      {"packet at limit", [&](auto p) { return ok(parseAddressedPacket(p)); }, maxPacket, true},
      {"packet over limit", [&](auto p) { return ok(parseAddressedPacket(p)); }, bigPacket, false},
      {"peer gone without reason", [&](auto p) { return ok(parsePeerGone(p)); }, key, true},
      {"peer gone short", [&](auto p) { return ok(parsePeerGone(p)); }, bytes({1, 2}), false},
      {"ping", [&](auto p) { return ok(parsePing(p)); }, bytes({1, 2, 3, 4, 5, 6, 7, 8}), true},
      {"ping short", [&](auto p) { return ok(parsePing(p)); }, bytes({1, 2, 3, 4, 5, 6, 7}), false},
      {"ping long", [&](auto p) { return ok(parsePing(p)); }, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}), false},
      {"preferred", [&](auto p) { return ok(parseNotePreferred(p)); }, bytes({1}), true},
      {"preferred empty", [&](auto p) { return ok(parseNotePreferred(p)); }, {}, false},
      {"restarting", [&](auto p) { return ok(parseRestarting(p)); }, bytes({0, 0, 0, 1, 0, 0, 0, 2}), true},
      {"restarting short", [&](auto p) { return ok(parseRestarting(p)); }, bytes({0, 0, 0, 1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.payload), c.ok);
  }
}

TEST(FramePayloads, RoundTrip) {
  auto packet = addressedPayload(keyOf(3), bytes({1, 2, 3}));
  ASSERT_TRUE(packet);
  auto parsed = parseAddressedPacket(*packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, keyOf(3));
  EXPECT_EQ(parsed->packet, bytes({1, 2, 3}));
  // The builder enforces the same packet limit as the parser, so an oversized packet already fails
  // on the sending side.
  EXPECT_FALSE(addressedPayload(keyOf(3), std::vector<std::uint8_t>(kMaxPacketSize + 1)));

  auto gone = parsePeerGone(peerGonePayload({keyOf(4), PeerGoneReason::NotHere}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->key, keyOf(4));
  EXPECT_EQ(gone->reason, PeerGoneReason::NotHere);

  // Two different numbers, so that swapped fields would show.
  auto restarting = parseRestarting(restartingPayload({1500, 60000}));
  ASSERT_TRUE(restarting);
  EXPECT_EQ(restarting->reconnectInMs, 1500u);
  EXPECT_EQ(restarting->tryForMs, 60000u);

  // Spells out the frame layout: type 7, the length 1 as four bytes with the highest first, then
  // the one payload byte.
  EXPECT_EQ(encodeFrame(FrameType::NotePreferred, notePreferredPayload(true)), bytes({7, 0, 0, 0, 1, 1}));
}

class LoginBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = generateNodePrivateKey();
    auto r = generateNodePrivateKey();
    // A fatal failure in SetUp keeps the test body from running, so no test works with unset keys.
    ASSERT_TRUE(c && r);
    client_ = *c;
    relay_ = *r;
  }
  NodePrivateKey client_;
  NodePrivateKey relay_;
};

TEST_F(LoginBoxes, OpenOnlyForTheRightKeys) {
  auto info = sealClientInfo(client_, relay_.publicKey(), kClientInfoJson);
  ASSERT_TRUE(info) << info.error().text();
  // The relay passes only its own key: it learns the client's public key from the message itself.
  // In the other direction the client names the relay key it expects.
  auto opened = openClientInfo(*info, relay_);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->clientKey, client_.publicKey());
  EXPECT_EQ(opened->json, kClientInfoJson);

  auto server = sealServerInfo(relay_, client_.publicKey(), kServerInfoJson);
  ASSERT_TRUE(server);
  auto serverJson = openServerInfo(*server, client_, relay_.publicKey());
  ASSERT_TRUE(serverJson) << serverJson.error().text();
  EXPECT_EQ(*serverJson, kServerInfoJson);

  // Another relay cannot read it, a flipped byte anywhere breaks it, a claimed key must match.
  auto other = generateNodePrivateKey();
  ASSERT_TRUE(other);
  EXPECT_FALSE(openClientInfo(*info, *other));
  // The flipped bytes include the client's public key at the front, so a changed claim about the
  // sender fails as well as changed contents.
  for (std::size_t i = 0; i < info->size(); ++i) {
    auto corrupted = *info;
    corrupted[i] ^= 0x20;
    EXPECT_FALSE(openClientInfo(corrupted, relay_)) << "byte " << i;
  }
  // The cuts are: nothing at all, one byte short of the 32-byte key, and one byte short of key,
  // 24-byte nonce and 16-byte tag.
  for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{32 + 24 + 15}}) {
    EXPECT_FALSE(openClientInfo(std::span(*info).first(cut), relay_)) << "cut at " << cut;
  }
  // The box is genuine but the client expects another relay, so it must not open.
  EXPECT_FALSE(openServerInfo(*server, client_, other->publicKey()));
}

}  // namespace
}  // namespace velon::tunnelnet::derp
