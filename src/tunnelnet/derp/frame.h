#pragma once
// Relay frames: 1 type byte, 4-byte big-endian payload length, payload. Pure functions over
// byte buffers; the decoder takes bytes as they arrive and hands out whole frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::derp {

enum class FrameType : std::uint8_t {
  ServerKey = 0x01,
  ClientInfo = 0x02,
  ServerInfo = 0x03,
  SendPacket = 0x04,
  RecvPacket = 0x05,
  KeepAlive = 0x06,
  NotePreferred = 0x07,
  PeerGone = 0x08,
  // Between the relays of one region (mesh connections only).
  PeerPresent = 0x09,
  ForwardPacket = 0x0a,
  WatchConns = 0x10,
  ClosePeer = 0x11,
  Ping = 0x12,
  Pong = 0x13,
  Health = 0x14,
  Restarting = 0x15,
};

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxPacketSize = 64 * 1024;
// A frame announcing more than this ends the connection.
inline constexpr std::size_t kMaxFrameSize = 1024 * 1024;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::array<std::uint8_t, 8> kServerKeyMagic = {0x44, 0x45, 0x52, 0x50, 0xf0, 0x9f, 0x94, 0x91};
inline constexpr std::size_t kPingSize = 8;

using PingData = std::array<std::uint8_t, kPingSize>;

struct Frame {
  std::uint8_t type = 0;  // a FrameType, or an unknown value that receivers skip
  std::vector<std::uint8_t> payload;
};

// Appends one frame to out.
void appendFrame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encodeFrame(FrameType type, std::span<const std::uint8_t> payload);

class FrameDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, nullopt when more bytes are needed. Fails for good when a frame
  // announces more than kMaxFrameSize bytes.
  Result<std::optional<Frame>> next();
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

// Payloads of the individual frame types. Each parser fails on a payload of the wrong shape.

enum class PeerGoneReason : std::uint8_t { Disconnected = 0, NotHere = 1 };

struct AddressedPacket {
  NodePublicKey key;  // destination (SendPacket) or source (RecvPacket)
  std::vector<std::uint8_t> packet;
};

struct PeerGoneMessage {
  NodePublicKey key;
  PeerGoneReason reason = PeerGoneReason::Disconnected;
};

struct RestartingMessage {
  std::uint32_t reconnectInMs = 0;
  std::uint32_t tryForMs = 0;
};

std::vector<std::uint8_t> serverKeyPayload(const NodePublicKey& relayKey);
Result<NodePublicKey> parseServerKey(std::span<const std::uint8_t> payload);

// Fails when the packet is larger than kMaxPacketSize.
Result<std::vector<std::uint8_t>> addressedPayload(const NodePublicKey& key, std::span<const std::uint8_t> packet);
Result<AddressedPacket> parseAddressedPacket(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> peerGonePayload(const PeerGoneMessage& message);
// A payload without the reason byte (older relays) means Disconnected.
Result<PeerGoneMessage> parsePeerGone(std::span<const std::uint8_t> payload);

Result<PingData> parsePing(std::span<const std::uint8_t> payload);

// ForwardPacket: source key, destination key, packet.
struct ForwardedPacket {
  NodePublicKey source;
  NodePublicKey destination;
  std::vector<std::uint8_t> packet;
};
// Fails when the packet is larger than kMaxPacketSize.
Result<std::vector<std::uint8_t>> forwardPacketPayload(const NodePublicKey& source, const NodePublicKey& destination,
                                                       std::span<const std::uint8_t> packet);
Result<ForwardedPacket> parseForwardPacket(std::span<const std::uint8_t> payload);

// PeerPresent and ClosePeer carry a key; PeerPresent may carry more after it (the client's
// address and flags, from newer relays), which is skipped.
std::vector<std::uint8_t> keyPayload(const NodePublicKey& key);
Result<NodePublicKey> parseKeyPayload(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> notePreferredPayload(bool preferred);
Result<bool> parseNotePreferred(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> restartingPayload(const RestartingMessage& message);
Result<RestartingMessage> parseRestarting(std::span<const std::uint8_t> payload);

// Login: ClientInfo = client public key, nonce, box(client private -> relay public, JSON);
// ServerInfo = nonce, box(relay private -> client public, JSON).
inline constexpr std::string_view kClientInfoJson = R"({"version":2,"CanAckPings":true})";
inline constexpr std::string_view kServerInfoJson = R"({"version":2})";

struct ClientInfoMessage {
  NodePublicKey clientKey;
  std::string json;
};

Result<std::vector<std::uint8_t>> sealClientInfo(const NodePrivateKey& client, const NodePublicKey& relay,
                                                 std::string_view json);
// Fails when the box does not open with the relay's private key and the claimed client key.
Result<ClientInfoMessage> openClientInfo(std::span<const std::uint8_t> payload, const NodePrivateKey& relay);

Result<std::vector<std::uint8_t>> sealServerInfo(const NodePrivateKey& relay, const NodePublicKey& client,
                                                 std::string_view json);
Result<std::string> openServerInfo(std::span<const std::uint8_t> payload, const NodePrivateKey& client,
                                   const NodePublicKey& relay);

}  // namespace velon::tunnelnet::derp
