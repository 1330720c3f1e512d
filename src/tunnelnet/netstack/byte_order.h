/*
 * Assembles and splits 16- and 32-bit integers a byte at a time, most significant byte first, so
 * results do not depend on the host's endianness.
 */
#pragma once
// Network byte order loads and stores on raw buffers; no alignment assumed.

#include <cstdint>

namespace velon::tunnelnet::netstack {

inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  // Each byte is widened before its shift: p[0] would otherwise promote to int, and 0x80 shifted
  // left by 24 lands in the sign bit.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace velon::tunnelnet::netstack
