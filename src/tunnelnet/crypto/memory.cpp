/*
 * Compares byte spans without stopping at the first difference, and zeroes them through a volatile
 * pointer.
 */
#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::crypto {

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  // Differences gather in diff, so one changed bit anywhere leaves it non-zero.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace velon::tunnelnet::crypto
