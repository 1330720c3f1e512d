#pragma once
// Handling of secret bytes: comparison in constant time and wiping that the compiler keeps.

#include <cstdint>
#include <span>

namespace velon::tunnelnet::crypto {

// True when both spans have the same length and bytes; the time taken depends on the length only.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites bytes with zeros in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> bytes);

template <typename T>
void wipeObject(T& object) {
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&object), sizeof(T)));
}

}  // namespace velon::tunnelnet::crypto
