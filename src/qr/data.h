#pragma once
// The codeword sequence of a symbol: the byte-mode segment with padding, split into blocks,
// each followed by its error-correction codewords, and interleaved (ISO/IEC 18004, 7.4-7.6).

#include <cstdint>
#include <string_view>
#include <vector>

#include "qr/qr.h"

namespace velon::qr {

// Bits of the character count in byte mode.
int byteCountBits(int version);

// Mode indicator, count, data, terminator and pad codewords: exactly
// dataCodewords(version, level) bytes. The data must fit (byteCapacity).
std::vector<std::uint8_t> dataCodewordsFor(std::string_view data, int version, Level level);

// Splits the data codewords into the version's blocks, adds each block's error correction and
// interleaves them into the final sequence of totalCodewords(version) bytes.
std::vector<std::uint8_t> interleaveWithEcc(const std::vector<std::uint8_t>& data, int version,
                                            Level level);

}  // namespace velon::qr
