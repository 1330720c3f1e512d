#pragma once
// TAI64N labels as the handshake carries them: 8 bytes big-endian 2^62 + 10 + Unix seconds, then
// 4 bytes big-endian nanoseconds. Comparing the 12 bytes in order compares the times.

#include <array>
#include <chrono>
#include <cstdint>

namespace velon::tunnelnet::crypto {

using Tai64n = std::array<std::uint8_t, 12>;

Tai64n tai64n(std::chrono::system_clock::time_point time);

}  // namespace velon::tunnelnet::crypto
