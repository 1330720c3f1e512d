/*
 * Creates keys, converts them to and from prefixed hexadecimal text, and derives a public key by
 * X25519 and a tunnel address by hashing. Text is parsed strictly: one prefix, an exact length,
 * nothing left over. IPv4 addresses are converted too, as numbers whose highest byte is the first
 * octet.
 */
#include "tunnelnet/keys/keys.h"

#include <gcrypt.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/gcrypt_init.h"
#include "base/random.h"
#include "base/sha256.h"

namespace velon::tunnelnet {

namespace {

constexpr std::string_view kPrivatePrefix = "privkey:";
constexpr std::string_view kPublicPrefix = "nodekey:";
constexpr std::string_view kPresharedPrefix = "psk:";

std::string keyText(std::string_view prefix, const Key32& bytes) {
  return std::string(prefix) + toHex(bytes);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Key32> parseKeyText(std::string_view text, std::string_view prefix, std::string_view what) {
  // The exact length tested here keeps both hex indexes in the loop below in range.
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 64) {
    return fail("invalid " + std::string(what) + ": want " + std::string(prefix) +
                " followed by 64 hexadecimal digits");
  }
  Key32 key{};
  std::string_view hex = text.substr(prefix.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return fail("invalid " + std::string(what) + ": bad hexadecimal digit");
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// Gives random bytes the form of an X25519 scalar: the low three bits are cleared, which makes it
// a multiple of 8, the top bit is cleared and the next one set. A last byte of 0xFF becomes 0x7F,
// and 0x00 becomes 0x40.
void clamp(Key32& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

}  // namespace

std::string NodePublicKey::text() const { return keyText(kPublicPrefix, bytes); }
std::string NodePrivateKey::text() const { return keyText(kPrivatePrefix, bytes); }
std::string PresharedKey::text() const { return keyText(kPresharedPrefix, bytes); }

NodePublicKey NodePrivateKey::publicKey() const {
  Key32 base{};
  // Curve25519's base point has the coordinate 9, stored little-endian, so it goes in the first
  // byte.
  base[0] = 9;
  // The base point never yields the all-zero result, so this cannot fail.
  return NodePublicKey{x25519(bytes, base).value_or(Key32{})};
}

Result<NodePrivateKey> generateNodePrivateKey() {
  NodePrivateKey key;
  VELON_TRY_WRAP(fillRandom(key.bytes), "generate node key");
  clamp(key.bytes);
  return key;
}

Result<PresharedKey> generatePresharedKey() {
  PresharedKey key;
  // Symmetric secret, not a curve scalar, so its random bytes stay unclamped.
  VELON_TRY_WRAP(fillRandom(key.bytes), "generate pre-shared key");
  return key;
}

Result<NodePrivateKey> parseNodePrivateKey(std::string_view text) {
  return NodePrivateKey{VELON_TRY(parseKeyText(text, kPrivatePrefix, "node private key"))};
}

Result<NodePublicKey> parseNodePublicKey(std::string_view text) {
  return NodePublicKey{VELON_TRY(parseKeyText(text, kPublicPrefix, "node public key"))};
}

Result<PresharedKey> parsePresharedKey(std::string_view text) {
  return PresharedKey{VELON_TRY(parseKeyText(text, kPresharedPrefix, "pre-shared key"))};
}

Result<Key32> x25519(const Key32& scalar, const Key32& point) {
  Key32 out{};
#ifdef VELON_FUZZ_CHEAP_CRYPTO
  // Fuzz builds only: a product of the first eight bytes stands in for the curve, cheap and
  // still commutative (a·(b·P) = b·(a·P)), so two nodes agree on their secrets and the fuzzer
  // spends its time in the protocol, not in the multiplication.
  std::uint64_t a = 0, p = 0;
  std::memcpy(&a, scalar.data(), sizeof a);
  std::memcpy(&p, point.data(), sizeof p);
  // An odd factor is invertible modulo 2^64, so the product is zero only when p is, and the zero
  // check below still depends on the point alone.
  a |= 1;
  std::uint64_t product = a * p;
  std::memcpy(out.data(), &product, sizeof product);
#else
  ensureGcrypt();
  gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), point.data());
  if (err != 0) return fail(std::string("x25519: ") + gcry_strerror(err));
#endif
  // A low-order point gives zero for every clamped scalar, so the result would not depend on the
  // private key at all.
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail("x25519: low-order point");
  }
  return out;
}

std::uint32_t tunnelAddressFor(const NodePublicKey& key) {
  // The label is hashed before the key, so changing it would move every derived address, and both
  // ends must use the same one.
  static constexpr std::string_view kLabel = "velon tunnel address v1";
  std::string input(kLabel);
  input.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  Sha256Digest d = sha256(input);
  std::uint32_t head = static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                       static_cast<std::uint32_t>(d[2]) << 8 | d[3];
  constexpr std::uint32_t kBase = (100u << 24) | (64u << 16);
  return kBase + (head >> 10);
}

std::string ipv4Text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

Result<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint32_t out = 0;
  std::string_view rest = text;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so in "1.2.3.4.5" it is "4.5", where from_chars stops
    // at the dot and the end check refuses it.
    std::size_t end = part < 3 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos || end == 0 || end > 3) {
      return fail("invalid IPv4 address " + std::string(text));
    }
    std::string_view digits = rest.substr(0, end);
    // A lone "0" passes but "01" does not, so no address has two accepted spellings.
    if (digits.size() > 1 && digits[0] == '0') return fail("invalid IPv4 address " + std::string(text));
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || value > 255) {
      return fail("invalid IPv4 address " + std::string(text));
    }
    out = out << 8 | value;
    rest = part < 3 ? rest.substr(end + 1) : std::string_view{};
  }
  return out;
}

}  // namespace velon::tunnelnet
