#pragma once
// Reproducible test inputs.

#include <cstdint>
#include <string>

namespace velon::qr::testing {

// length bytes of every value 0-255, the same for the same seed.
inline std::string sampleBytes(std::size_t length, std::uint32_t seed) {
  std::string out(length, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// A pairing link as the bridge hands it out, 225 bytes.
inline const std::string kPairingUri =
    "velon://bridge/pair?a=100.64.12.34&c=Zq3vN8yT1pLw6RkX0sH4mB2uEaJ9dCfG&"
    "h=192.168.1.20%2C10.0.0.7%2Cfd12%3A3456%3A789a%3A1%3A%3A20&"
    "k=nodekey%3A3b7e91c0d2a4f56879b0c1d2e3f405162738495a6b7c8d9eaf0b1c2d3e4f5061&"
    "n=Office-PC&p=20389";

}  // namespace velon::qr::testing
