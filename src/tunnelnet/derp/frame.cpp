/*
 * Builds and reads relay frames and the payloads inside them, for both the client's and the
 * relay's end. On the way out, a payload or seal function lays out the bytes and appendFrame()
 * puts the header in front. On the way in, FrameDecoder collects bytes and cuts out whole frames,
 * and the parser for the type then checks the size before it copies fields out. Builder and parser
 * of a type share one layout, so they have to change together. Only FrameDecoder keeps state
 * between calls.
 */
#include "tunnelnet/derp/frame.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "tunnelnet/crypto/box.h"

namespace velon::tunnelnet::derp {

namespace {

// Most significant byte first: 300 is written as 00 00 01 2c.
void putBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Each shifted byte is widened to unsigned first, because a byte of 0x80 or more shifted by 24 as
// a plain int would reach the sign bit. The caller must have checked that 4 bytes are there.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Copies the first 32 bytes without a size check, so callers test the length first. Bytes after
// the key are ignored.
NodePublicKey keyAt(std::span<const std::uint8_t> bytes) {
  NodePublicKey key;
  std::memcpy(key.bytes.data(), bytes.data(), kKeySize);
  return key;
}

// Returns prefix, nonce and box joined in that order. The nonce travels in the clear because the
// receiver needs it to open the box.
Result<std::vector<std::uint8_t>> sealWithNonce(std::string_view json, const NodePublicKey& peer,
                                                const NodePrivateKey& own, std::vector<std::uint8_t> prefix) {
  crypto::BoxNonce nonce{};
  // A nonce must not repeat for the same pair of keys, so each call draws a new one, and a failed
  // draw returns before anything is sealed with the zeroed array.
  VELON_TRY_WRAP(fillRandom(nonce), "make nonce");
  auto message = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  std::vector<std::uint8_t> sealed = VELON_TRY(crypto::boxSeal(message, nonce, peer.bytes, own.bytes));
  prefix.insert(prefix.end(), nonce.begin(), nonce.end());
  prefix.insert(prefix.end(), sealed.begin(), sealed.end());
  return prefix;
}

Result<std::string> openWithNonce(std::span<const std::uint8_t> payload, const NodePublicKey& peer,
                                  const NodePrivateKey& own) {
  // Even an empty message takes up the nonce and the box overhead, so a payload of exactly this
  // size is still tried. The test also keeps the copy and the subspan below within the payload.
  if (payload.size() < crypto::kBoxNonceSize + crypto::kBoxOverhead) return fail("box too short");
  crypto::BoxNonce nonce{};
  std::memcpy(nonce.data(), payload.data(), nonce.size());
  std::vector<std::uint8_t> plain =
      VELON_TRY(crypto::boxOpen(payload.subspan(crypto::kBoxNonceSize), nonce, peer.bytes, own.bytes));
  return std::string(plain.begin(), plain.end());
}

}  // namespace

// Adds to the end of out, so several frames can be queued in one buffer. Callers keep the payload
// within kMaxFrameSize, since FrameDecoder refuses a longer one.
void appendFrame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload) {
  out.push_back(static_cast<std::uint8_t>(type));
  putBigEndian32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encodeFrame(FrameType type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderSize + payload.size());
  appendFrame(out, type, payload);
  return out;
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  // Drop what has been consumed before growing, so the buffer stays about one frame long.
  if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= 64 * 1024)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Has three outcomes: a frame, an empty optional while bytes are short, or an error. An incomplete
// frame is left unconsumed, so its header is simply read again on the next call.
Result<std::optional<Frame>> FrameDecoder::next() {
  if (failed_) return fail("relay frame stream already failed");
  if (buffered() < kFrameHeaderSize) return std::optional<Frame>{};
  const std::uint8_t* head = buffer_.data() + offset_;
  std::uint32_t length = bigEndian32(head + 1);
  // Tested as soon as the 5 header bytes are in, so an oversized announcement fails without its
  // payload being buffered. failed_ makes the error permanent, because the position of the next
  // frame can no longer be relied on.
  if (length > kMaxFrameSize) {
    failed_ = true;
    return fail("relay frame of " + std::to_string(length) + " bytes is too large");
  }
  // A payload of 8 bytes needs 13 in the buffer; with 12, offset_ stays where it is and the caller
  // feeds more.
  if (buffered() < kFrameHeaderSize + length) return std::optional<Frame>{};
  Frame frame;
  frame.type = head[0];
  // The payload is copied because a later feed() may move or erase the bytes behind head.
  frame.payload.assign(head + kFrameHeaderSize, head + kFrameHeaderSize + length);
  offset_ += kFrameHeaderSize + length;
  return std::optional<Frame>(std::move(frame));
}

std::vector<std::uint8_t> serverKeyPayload(const NodePublicKey& relayKey) {
  std::vector<std::uint8_t> out(kServerKeyMagic.begin(), kServerKeyMagic.end());
  out.insert(out.end(), relayKey.bytes.begin(), relayKey.bytes.end());
  return out;
}

Result<NodePublicKey> parseServerKey(std::span<const std::uint8_t> payload) {
  // At least 8 + 32 = 40 bytes are required, which also keeps the magic comparison within the
  // payload. Anything after the key is ignored.
  if (payload.size() < kServerKeyMagic.size() + kKeySize) return fail("relay key frame too short");
  if (!std::equal(kServerKeyMagic.begin(), kServerKeyMagic.end(), payload.begin())) {
    return fail("relay key frame has a bad magic");
  }
  return keyAt(payload.subspan(kServerKeyMagic.size()));
}

Result<std::vector<std::uint8_t>> addressedPayload(const NodePublicKey& key, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) {
    return fail("packet of " + std::to_string(packet.size()) + " bytes is too large for the relay");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kKeySize + packet.size());
  out.insert(out.end(), key.bytes.begin(), key.bytes.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Result<AddressedPacket> parseAddressedPacket(std::span<const std::uint8_t> payload) {
  // Has to come before the subtraction below: sizes are unsigned, so 10 - 32 would wrap to a huge
  // number. A payload of exactly 32 bytes is accepted and gives an empty packet.
  if (payload.size() < kKeySize) return fail("packet frame too short");
  if (payload.size() - kKeySize > kMaxPacketSize) return fail("packet frame too large");
  AddressedPacket out;
  out.key = keyAt(payload);
  out.packet.assign(payload.begin() + kKeySize, payload.end());
  return out;
}

std::vector<std::uint8_t> peerGonePayload(const PeerGoneMessage& message) {
  std::vector<std::uint8_t> out(message.key.bytes.begin(), message.key.bytes.end());
  out.push_back(static_cast<std::uint8_t>(message.reason));
  return out;
}

Result<PeerGoneMessage> parsePeerGone(std::span<const std::uint8_t> payload) {
  if (payload.size() < kKeySize) return fail("peer-gone frame too short");
  PeerGoneMessage out;
  out.key = keyAt(payload);
  // The reason is the byte at index 32, present from 33 bytes on. It is cast without a range
  // check, so code that switches on it must expect values besides the two named ones.
  if (payload.size() > kKeySize) out.reason = static_cast<PeerGoneReason>(payload[kKeySize]);
  return out;
}

Result<PingData> parsePing(std::span<const std::uint8_t> payload) {
  // Wants the exact size, where the key and packet parsers accept trailing bytes or variable data.
  // ClientSession uses it for both Ping and Pong.
  if (payload.size() != kPingSize) return fail("ping frame must carry 8 bytes");
  PingData out{};
  std::memcpy(out.data(), payload.data(), kPingSize);
  return out;
}

Result<std::vector<std::uint8_t>> forwardPacketPayload(const NodePublicKey& source, const NodePublicKey& destination,
                                                       std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) {
    return fail("packet of " + std::to_string(packet.size()) + " bytes is too large for the relay");
  }
  std::vector<std::uint8_t> out;
  out.reserve(2 * kKeySize + packet.size());
  out.insert(out.end(), source.bytes.begin(), source.bytes.end());
  out.insert(out.end(), destination.bytes.begin(), destination.bytes.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Result<ForwardedPacket> parseForwardPacket(std::span<const std::uint8_t> payload) {
  // Two keys take 64 bytes: source at 0, destination at 32, packet from 64. As above, the minimum
  // is tested before subtracting.
  if (payload.size() < 2 * kKeySize) return fail("forwarded packet frame too short");
  if (payload.size() - 2 * kKeySize > kMaxPacketSize) return fail("forwarded packet frame too large");
  ForwardedPacket out;
  out.source = keyAt(payload);
  out.destination = keyAt(payload.subspan(kKeySize));
  out.packet.assign(payload.begin() + 2 * kKeySize, payload.end());
  return out;
}

std::vector<std::uint8_t> keyPayload(const NodePublicKey& key) { return {key.bytes.begin(), key.bytes.end()}; }

Result<NodePublicKey> parseKeyPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < kKeySize) return fail("key frame too short");
  return keyAt(payload);
}

std::vector<std::uint8_t> notePreferredPayload(bool preferred) { return {static_cast<std::uint8_t>(preferred ? 1 : 0)}; }

Result<bool> parseNotePreferred(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1) return fail("preferred-relay frame must carry 1 byte");
  // Any nonzero byte counts as preferred, although notePreferredPayload() writes only 0 or 1.
  return payload[0] != 0;
}

std::vector<std::uint8_t> restartingPayload(const RestartingMessage& message) {
  std::vector<std::uint8_t> out;
  putBigEndian32(out, message.reconnectInMs);
  putBigEndian32(out, message.tryForMs);
  return out;
}

Result<RestartingMessage> parseRestarting(std::span<const std::uint8_t> payload) {
  // Two 4-byte numbers, reconnectInMs at 0 and tryForMs at 4; a longer payload is accepted and its
  // rest ignored.
  if (payload.size() < 8) return fail("restarting frame too short");
  return RestartingMessage{bigEndian32(payload.data()), bigEndian32(payload.data() + 4)};
}

Result<std::vector<std::uint8_t>> sealClientInfo(const NodePrivateKey& client, const NodePublicKey& relay,
                                                 std::string_view json) {
  // The client's public key goes in front unsealed, because the relay needs it before it can open
  // the box.
  NodePublicKey own = client.publicKey();
  std::vector<std::uint8_t> prefix(own.bytes.begin(), own.bytes.end());
  return VELON_TRY_WRAP(sealWithNonce(json, relay, client, std::move(prefix)), "seal client info");
}

Result<ClientInfoMessage> openClientInfo(std::span<const std::uint8_t> payload, const NodePrivateKey& relay) {
  if (payload.size() < kKeySize) return fail("client info frame too short");
  ClientInfoMessage out;
  out.clientKey = keyAt(payload);
  // The key claimed in the payload is the one used to open the box, so success shows that the
  // sender holds the matching private key. clientKey must therefore be filled in first.
  out.json = VELON_TRY_WRAP(openWithNonce(payload.subspan(kKeySize), out.clientKey, relay), "open client info");
  return out;
}

Result<std::vector<std::uint8_t>> sealServerInfo(const NodePrivateKey& relay, const NodePublicKey& client,
                                                 std::string_view json) {
  // The prefix is empty because the client already has the relay's key from the ServerKey frame.
  return VELON_TRY_WRAP(sealWithNonce(json, client, relay, {}), "seal server info");
}

Result<std::string> openServerInfo(std::span<const std::uint8_t> payload, const NodePrivateKey& client,
                                   const NodePublicKey& relay) {
  // openWithNonce() takes the peer's public key before the own private key, the reverse of this
  // function's parameter order.
  return VELON_TRY_WRAP(openWithNonce(payload, relay, client), "open server info");
}

}  // namespace velon::tunnelnet::derp
