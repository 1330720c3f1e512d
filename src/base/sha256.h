#pragma once
// SHA-256 and HMAC-SHA256.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velon {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Lower-case hexadecimal text of bytes.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace velon
