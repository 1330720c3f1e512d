#pragma once
// Laying out a symbol: function patterns, format and version information, and the placement
// of codewords in the two-module-wide zigzag columns (ISO/IEC 18004, 7.7).

#include <cstdint>
#include <span>

#include "qr/grid.h"
#include "qr/qr.h"

namespace velon::qr {

// 15 bits: level and mask with their BCH(15,5) check bits, XOR-masked with 101010000010010.
std::uint32_t formatBits(Level level, int mask);

// 18 bits: the version with its BCH(18,6) check bits; used from version 7.
std::uint32_t versionBits(int version);

// A grid of the version's size with the finder, separator, timing and alignment patterns, the
// version information, the dark module, and the format areas reserved (still light).
Grid functionPatterns(int version);

// Writes codewords, most significant bit first, into every module not reserved; modules left
// over are remainder bits and stay light.
void placeCodewords(Grid& grid, std::span<const std::uint8_t> codewords);

// Writes both copies of the format information.
void drawFormat(Grid& grid, Level level, int mask);

}  // namespace velon::qr
