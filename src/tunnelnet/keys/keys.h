#pragma once
// Curve25519 keys and their text forms:
//   node private key  "privkey:" + 64 lower-case hex digits
//   node public key   "nodekey:" + 64 lower-case hex digits
//   pre-shared key    "psk:" + 64 lower-case hex digits
// and the tunnel address derived from a public key.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::tunnelnet {

using Key32 = std::array<std::uint8_t, 32>;

struct NodePublicKey {
  Key32 bytes{};
  std::string text() const;
  auto operator<=>(const NodePublicKey&) const = default;
};

struct NodePrivateKey {
  Key32 bytes{};
  std::string text() const;
  NodePublicKey publicKey() const;
  auto operator<=>(const NodePrivateKey&) const = default;
};

struct PresharedKey {
  Key32 bytes{};
  std::string text() const;
  auto operator<=>(const PresharedKey&) const = default;
};

// Random keys from the CSPRNG; private keys are clamped as X25519 requires.
Result<NodePrivateKey> generateNodePrivateKey();
Result<PresharedKey> generatePresharedKey();

// Accept upper-case hex digits; anything but the exact form is an error.
Result<NodePrivateKey> parseNodePrivateKey(std::string_view text);
Result<NodePublicKey> parseNodePublicKey(std::string_view text);
Result<PresharedKey> parsePresharedKey(std::string_view text);

// X25519(scalar, point) as RFC 7748 defines it. Fails when the result is all zeros (a
// low-order point), which protocols must refuse.
Result<Key32> x25519(const Key32& scalar, const Key32& point);

// The tunnel IPv4 address of a node: 100.64.0.0 + (BE32(SHA-256(label || key)[0..3]) >> 10),
// as a host-order integer.
std::uint32_t tunnelAddressFor(const NodePublicKey& key);
std::string ipv4Text(std::uint32_t address);
// Parses dotted-quad IPv4 text strictly (four decimal parts 0..255, no leading zeros beyond "0").
Result<std::uint32_t> parseIpv4(std::string_view text);

}  // namespace velon::tunnelnet
