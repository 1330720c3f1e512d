#pragma once
// Reed-Solomon error correction over GF(2^8) with the QR Code field polynomial
// x^8 + x^4 + x^3 + x^2 + 1 and generator roots α^0 .. α^(n-1).

#include <cstdint>
#include <span>
#include <vector>

namespace velon::qr {

std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b);
// α^n for any n ≥ 0.
std::uint8_t gfPower(int n);

// The eccLength error-correction codewords that follow data in its block.
std::vector<std::uint8_t> reedSolomonRemainder(std::span<const std::uint8_t> data, int eccLength);

}  // namespace velon::qr
