#include "qr/reed_solomon.h"

#include <array>

namespace velon::qr {
namespace {

struct FieldTables {
  std::array<std::uint8_t, 255> exp{};
  std::array<int, 256> log{};
};

constexpr FieldTables makeTables() {
  FieldTables t;
  int value = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    t.log[static_cast<std::size_t>(value)] = i;
    value <<= 1;
    if (value & 0x100) value ^= 0x11D;
  }
  return t;
}

constexpr FieldTables kField = makeTables();

// Coefficients of (x − α^0)(x − α^1)…(x − α^(n−1)), highest power first, the leading 1 left out.
std::vector<std::uint8_t> generator(int n) {
  std::vector<std::uint8_t> g(static_cast<std::size_t>(n), 0);
  g[static_cast<std::size_t>(n - 1)] = 1;  // the polynomial 1, stored in the last slot
  for (int i = 0; i < n; ++i) {
    // Multiply by (x + α^i); subtraction is addition in GF(2^8).
    const std::uint8_t root = gfPower(i);
    for (std::size_t j = 0; j < g.size(); ++j) {
      g[j] = gfMultiply(g[j], root);
      if (j + 1 < g.size()) g[j] ^= g[j + 1];
    }
  }
  return g;
}

}  // namespace

std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kField.exp[static_cast<std::size_t>((kField.log[a] + kField.log[b]) % 255)];
}

std::uint8_t gfPower(int n) { return kField.exp[static_cast<std::size_t>(n % 255)]; }

std::vector<std::uint8_t> reedSolomonRemainder(std::span<const std::uint8_t> data, int eccLength) {
  const std::vector<std::uint8_t> g = generator(eccLength);
  std::vector<std::uint8_t> rem(static_cast<std::size_t>(eccLength), 0);
  // Long division of data × x^n by the generator, keeping only the running remainder.
  for (std::uint8_t byte : data) {
    const std::uint8_t factor = byte ^ rem[0];
    for (std::size_t j = 0; j + 1 < rem.size(); ++j) rem[j] = rem[j + 1];
    rem.back() = 0;
    for (std::size_t j = 0; j < rem.size(); ++j) rem[j] ^= gfMultiply(g[j], factor);
  }
  return rem;
}

}  // namespace velon::qr
