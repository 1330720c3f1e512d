#pragma once
// The four wire messages. All integers are little-endian; every message starts with a type byte
// and three zero bytes. Handshake messages end in mac1 and mac2 (16 bytes each).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tunnelnet/crypto/blake2s.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::wireguard {

using crypto::Mac16;

enum class MessageType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
// The largest IPv4 packet, padded, in one transport message; anything longer is not ours.
inline constexpr std::size_t kTransportMaxSize = kTransportMinSize + 65536;
inline constexpr std::size_t kMacsSize = 32;

struct Initiation {
  std::uint32_t sender = 0;
  Key32 ephemeral{};
  std::array<std::uint8_t, 32 + kTagSize> encryptedStatic{};
  std::array<std::uint8_t, 12 + kTagSize> encryptedTimestamp{};
  Mac16 mac1{};
  Mac16 mac2{};
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Key32 ephemeral{};
  std::array<std::uint8_t, kTagSize> encryptedNothing{};
  Mac16 mac1{};
  Mac16 mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 16 + kTagSize> encryptedCookie{};
};

struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};

// The type of a message whose first four bytes are a known type and three zeros.
std::optional<MessageType> messageType(std::span<const std::uint8_t> message);

// Decoders accept exactly the message's size (the transport header at least the minimum).
std::optional<Initiation> decodeInitiation(std::span<const std::uint8_t> message);
std::optional<Response> decodeResponse(std::span<const std::uint8_t> message);
std::optional<CookieReply> decodeCookieReply(std::span<const std::uint8_t> message);
std::optional<TransportHeader> decodeTransportHeader(std::span<const std::uint8_t> message);

std::vector<std::uint8_t> encode(const Initiation& message);
std::vector<std::uint8_t> encode(const Response& message);
std::vector<std::uint8_t> encode(const CookieReply& message);
// The header followed by room for the sealed payload of payloadSize bytes (tag included).
std::vector<std::uint8_t> encodeTransport(const TransportHeader& header, std::size_t sealedSize);

// The bytes mac1 covers (all before mac1) and those mac2 covers (all before mac2).
inline std::span<const std::uint8_t> mac1Input(std::span<const std::uint8_t> message) {
  return message.first(message.size() - kMacsSize);
}
inline std::span<const std::uint8_t> mac2Input(std::span<const std::uint8_t> message) {
  return message.first(message.size() - kMacsSize / 2);
}
Mac16 readMac1(std::span<const std::uint8_t> message);
Mac16 readMac2(std::span<const std::uint8_t> message);
void writeMac1(std::span<std::uint8_t> message, const Mac16& mac);
void writeMac2(std::span<std::uint8_t> message, const Mac16& mac);

}  // namespace velon::tunnelnet::wireguard
