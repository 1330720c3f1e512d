#pragma once
// The Internet checksum: the one's complement of the one's complement sum of 16-bit
// big-endian words. Partial sums compose, so a pseudo-header and a segment can be summed
// separately as long as every piece but the last has an even length.

#include <cstdint>
#include <span>

namespace velon::tunnelnet::netstack {

// Adds the bytes of data to a running sum (an odd final byte is padded with zero).
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data);
// Adds one 16-bit word.
inline std::uint32_t checksumAddWord(std::uint32_t sum, std::uint16_t word) { return sum + word; }
// Folds the running sum and complements it: the value to put in a header.
std::uint16_t checksumFinish(std::uint32_t sum);

// The checksum of data alone.
inline std::uint16_t internetChecksum(std::span<const std::uint8_t> data) {
  return checksumFinish(checksumAdd(0, data));
}

}  // namespace velon::tunnelnet::netstack
