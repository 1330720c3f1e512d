#pragma once
// Sequence numbers compare modulo 2^32: a is before b when b - a, as a signed 32-bit value,
// is positive.

#include <cstdint>

namespace velon::tunnelnet::netstack {

inline bool seqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seqLe(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool seqGt(std::uint32_t a, std::uint32_t b) { return seqLt(b, a); }
inline bool seqGe(std::uint32_t a, std::uint32_t b) { return seqLe(b, a); }
inline std::uint32_t seqMax(std::uint32_t a, std::uint32_t b) { return seqLt(a, b) ? b : a; }
inline std::uint32_t seqMin(std::uint32_t a, std::uint32_t b) { return seqLt(a, b) ? a : b; }

}  // namespace velon::tunnelnet::netstack
