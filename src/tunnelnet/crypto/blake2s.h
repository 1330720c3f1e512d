#pragma once
// BLAKE2s (RFC 7693), plain and keyed, and HMAC-BLAKE2s-256, on libgcrypt. The digest sizes are
// the ones libgcrypt offers: 16, 20, 28 and 32 bytes. Inputs are given as a list of parts that
// are hashed as their concatenation, which is how the handshake builds its inputs.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/error.h"

namespace velon::tunnelnet::crypto {

using Bytes = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kBlake2sMaxKey = 32;

// Digest of outLength bytes (16, 20, 28 or 32) of the parts; keyed when key is not empty (at
// most 32 bytes). Fails on any other size.
Result<std::vector<std::uint8_t>> blake2s(std::size_t outLength, Bytes key, std::initializer_list<Bytes> parts);

// HASH: unkeyed 32-byte BLAKE2s.
Result<Hash32> blake2s256(std::initializer_list<Bytes> parts);
// MAC: keyed BLAKE2s with a 16-byte digest.
Result<Mac16> blake2sMac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC (RFC 2104) with BLAKE2s-256.
Result<Hash32> hmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);

}  // namespace velon::tunnelnet::crypto
