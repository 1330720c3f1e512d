// Per-version facts and the BCH-coded format and version information, against the values
// tabulated in ISO/IEC 18004.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "qr/symbol.h"
#include "qr/tables.h"

namespace velon::qr {
namespace {

// Table 1: codewords per version, and the remainder bits after them.
constexpr std::array<int, 40> kTotalCodewords{
    26,   44,   70,   100,  134,  172,  196,  242,  292,  346,  404,  466,  532,  581,
    655,  733,  815,  901,  991,  1085, 1156, 1258, 1364, 1474, 1588, 1706, 1828, 1921,
    2051, 2185, 2323, 2465, 2611, 2761, 2876, 3034, 3196, 3362, 3532, 3706};
constexpr std::array<int, 40> kRemainderBits{
    0, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3, 3, 3, 3,
    4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0};

TEST(Tables, CodewordsAndRemainderBitsOfEveryVersion) {
  for (int v = 1; v <= 40; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    const auto i = static_cast<std::size_t>(v - 1);
    EXPECT_EQ(totalCodewords(v), kTotalCodewords[i]);
    EXPECT_EQ(dataModuleCount(v) % 8, kRemainderBits[i]);
    // The function patterns drawn leave exactly that many modules for data.
    const Grid grid = functionPatterns(v);
    int free = 0;
    for (int y = 0; y < grid.size(); ++y) {
      for (int x = 0; x < grid.size(); ++x) free += grid.reserved(x, y) ? 0 : 1;
    }
    EXPECT_EQ(free, dataModuleCount(v));
  }
}

// Table E.1, a selection covering every spacing and count.
TEST(Tables, AlignmentPatternCentres) {
  const std::pair<int, std::vector<int>> rows[] = {
      {1, {}},
      {2, {6, 18}},
      {6, {6, 34}},
      {7, {6, 22, 38}},
      {13, {6, 34, 62}},
      {14, {6, 26, 46, 66}},
      {21, {6, 28, 50, 72, 94}},
      {24, {6, 28, 54, 80, 106}},
      {32, {6, 34, 60, 86, 112, 138}},
      {36, {6, 24, 50, 76, 102, 128, 154}},
      {40, {6, 30, 58, 86, 114, 142, 170}},
  };
  for (const auto& [version, centres] : rows) {
    EXPECT_EQ(alignmentCentres(version), centres) << "version " << version;
  }
}

// Table C.1: the masked format information of every level and mask.
TEST(Tables, FormatInformation) {
  const std::pair<Level, std::array<std::uint32_t, 8>> rows[] = {
      {Level::L, {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976}},
      {Level::M, {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0}},
      {Level::Q, {0x355F, 0x3068, 0x3F31, 0x3A06, 0x24B4, 0x2183, 0x2EDA, 0x2BED}},
      {Level::H, {0x1689, 0x13BE, 0x1CE7, 0x19D0, 0x0762, 0x0255, 0x0D0C, 0x083B}},
  };
  for (const auto& [level, bits] : rows) {
    for (int mask = 0; mask < 8; ++mask) {
      EXPECT_EQ(formatBits(level, mask), bits[static_cast<std::size_t>(mask)])
          << levelName(level) << " mask " << mask;
    }
  }
}

// Table D.1: the version information of versions 7 to 40.
TEST(Tables, VersionInformation) {
  constexpr std::array<std::uint32_t, 34> kBits{
      0x07C94, 0x085BC, 0x09A99, 0x0A4D3, 0x0BBF6, 0x0C762, 0x0D847, 0x0E60D, 0x0F928,
      0x10B78, 0x1145D, 0x12A17, 0x13532, 0x149A6, 0x15683, 0x168C9, 0x177EC, 0x18EC4,
      0x191E1, 0x1AFAB, 0x1B08E, 0x1CC1A, 0x1D33F, 0x1ED75, 0x1F250, 0x209D5, 0x216F0,
      0x228BA, 0x2379F, 0x24B0B, 0x2542E, 0x26A64, 0x27541, 0x28C69};
  for (int v = 7; v <= 40; ++v) {
    EXPECT_EQ(versionBits(v), kBits[static_cast<std::size_t>(v - 7)]) << "version " << v;
  }
}

}  // namespace
}  // namespace velon::qr
