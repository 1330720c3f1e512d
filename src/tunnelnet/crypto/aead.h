#pragma once
// ChaCha20-Poly1305 (RFC 8439) on libgcrypt, and XChaCha20-Poly1305 (the CFRG XChaCha draft:
// HChaCha20 subkey from the first 16 nonce bytes, the last 8 after four zero bytes). Sealed
// bytes are the ciphertext followed by the 16-byte tag.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tunnelnet/crypto/gcrypt_handles.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::crypto {

inline constexpr std::size_t kAeadTagSize = 16;
using AeadNonce = std::array<std::uint8_t, 12>;
using XAeadNonce = std::array<std::uint8_t, 24>;

// Four zero bytes followed by the little-endian counter: the nonce of the tunnel's messages.
AeadNonce counterNonce(std::uint64_t counter);

// A ChaCha20-Poly1305 key set up once for many messages (a session's sending or receiving key).
// One object is not for concurrent use.
class ChaChaPoly {
 public:
  static Result<ChaChaPoly> create(const Key32& key);

  // Writes ciphertext || tag to out, which must hold plaintext.size() + 16 bytes.
  Status seal(const AeadNonce& nonce, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> out);
  // Writes the plaintext to out (sealed.size() - 16 bytes); fails on a bad tag, leaving out zeroed.
  Status open(const AeadNonce& nonce, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> out);

 private:
  explicit ChaChaPoly(CipherHandle cipher) : cipher_(std::move(cipher)) {}
  Status start(const AeadNonce& nonce, std::span<const std::uint8_t> aad);
  CipherHandle cipher_;
};

Result<std::vector<std::uint8_t>> chachaPolySeal(const Key32& key, const AeadNonce& nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad);
Result<std::vector<std::uint8_t>> chachaPolyOpen(const Key32& key, const AeadNonce& nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad);

Result<std::vector<std::uint8_t>> xchachaPolySeal(const Key32& key, const XAeadNonce& nonce,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> aad);
Result<std::vector<std::uint8_t>> xchachaPolyOpen(const Key32& key, const XAeadNonce& nonce,
                                                  std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad);

}  // namespace velon::tunnelnet::crypto
