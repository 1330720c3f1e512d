#pragma once
// Node keys made from a seed, the same in every run, for targets that play several nodes.

#include <cstddef>
#include <cstdint>

#include "tunnelnet/keys/keys.h"

namespace velon::fuzz {

inline tunnelnet::NodePrivateKey fixedKey(std::uint8_t seed) {
  tunnelnet::NodePrivateKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(seed * 31 + 7 * i);
  key.bytes[0] &= 248;  // clamped as X25519 wants it
  key.bytes[31] = (key.bytes[31] & 127) | 64;
  return key;
}

}  // namespace velon::fuzz
