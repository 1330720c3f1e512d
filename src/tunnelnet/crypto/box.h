#pragma once
// NaCl box: X25519 shared secret -> HSalsa20 key -> XSalsa20-Poly1305. The sealed bytes are the
// 16-byte Poly1305 tag followed by the ciphertext (the DERP login frames use this layout).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::crypto {

inline constexpr std::size_t kBoxNonceSize = 24;
inline constexpr std::size_t kBoxOverhead = 16;
using BoxNonce = std::array<std::uint8_t, kBoxNonceSize>;

Result<std::vector<std::uint8_t>> boxSeal(std::span<const std::uint8_t> message, const BoxNonce& nonce,
                                          const Key32& peerPublic, const Key32& ownPrivate);
// Fails on a bad tag, a short input or a low-order peer key.
Result<std::vector<std::uint8_t>> boxOpen(std::span<const std::uint8_t> sealed, const BoxNonce& nonce,
                                          const Key32& peerPublic, const Key32& ownPrivate);

// The same in two steps, for a side that opens and seals several boxes with one peer: the box
// key (HSalsa20 of the pair's X25519 shared secret) is made once and serves every box.
Key32 boxKeyFromShared(const Key32& sharedSecret);
Result<std::vector<std::uint8_t>> boxSealWithKey(std::span<const std::uint8_t> message, const BoxNonce& nonce,
                                                 const Key32& boxKey);
Result<std::vector<std::uint8_t>> boxOpenWithKey(std::span<const std::uint8_t> sealed, const BoxNonce& nonce,
                                                 const Key32& boxKey);

}  // namespace velon::tunnelnet::crypto
