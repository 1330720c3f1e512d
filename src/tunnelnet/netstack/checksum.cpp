#include "tunnelnet/netstack/checksum.h"

#include <bit>
#include <cstring>

namespace velon::tunnelnet::netstack {

namespace {

std::uint32_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data) {
  // Sums native-order 32-bit words into a wide accumulator and swaps once at the end: one's
  // complement addition does not care about byte order as long as it is applied consistently.
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t acc = 0;
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += static_cast<std::uint64_t>(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  std::uint32_t native = fold(acc);
  std::uint32_t bigEndian = native;
  if constexpr (std::endian::native == std::endian::little) {
    bigEndian = ((native & 0xff) << 8) | (native >> 8);
  }
  return fold(static_cast<std::uint64_t>(sum) + bigEndian);
}

std::uint16_t checksumFinish(std::uint32_t sum) {
  return static_cast<std::uint16_t>(~fold(sum) & 0xffff);
}

}  // namespace velon::tunnelnet::netstack
