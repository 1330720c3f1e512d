#include "qr/tables.h"

#include <array>

namespace velon::qr {
namespace {

// Error-correction codewords per block, by level (L, M, Q, H) and version.
constexpr std::array<std::array<int, 40>, 4> kEccPerBlock{{
    {7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};

// Number of error-correction blocks, by level (L, M, Q, H) and version.
constexpr std::array<std::array<int, 40>, 4> kBlocks{{
    {1, 1, 1, 1, 1, 2, 2, 2, 2, 4,  4,  4,  4,  4,  6,  6,  6,  6,  7,  8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};

// Distance between alignment pattern centres after the first (which is always at 6), for
// versions 2 to 40; the last centre is always 7 modules from the far edge.
constexpr std::array<int, 39> kAlignmentStep{
    12, 16, 20, 24, 28,                              // 2-6
    16, 18, 20, 22, 24, 26, 28,                      // 7-13
    20, 22, 24, 24, 26, 28, 28,                      // 14-20
    22, 24, 24, 26, 26, 28, 28,                      // 21-27
    24, 24, 26, 26, 26, 28, 28,                      // 28-34
    24, 26, 26, 26, 28, 28,                          // 35-40
};

int alignmentCount(int version) { return version == 1 ? 0 : version / 7 + 2; }

}  // namespace

int sideLength(int version) { return 17 + 4 * version; }

int dataModuleCount(int version) {
  const int side = sideLength(version);
  int modules = side * side;
  modules -= 3 * 8 * 8;         // finder patterns with their separators
  modules -= 2 * 15 + 1;        // both copies of the format information and the dark module
  modules -= 2 * (side - 16);   // timing patterns between the separators
  if (const int n = alignmentCount(version); n > 0) {
    // n × n centres less the three under finder patterns; those on row or column 6 overlap
    // five timing modules each.
    modules -= 25 * (n * n - 3) - 2 * 5 * (n - 2);
  }
  if (version >= 7) modules -= 2 * 18;  // both copies of the version information
  return modules;
}

int totalCodewords(int version) { return dataModuleCount(version) / 8; }

BlockLayout blockLayout(int version, Level level) {
  const auto l = static_cast<std::size_t>(level);
  const auto v = static_cast<std::size_t>(version - 1);
  return {kBlocks[l][v], kEccPerBlock[l][v]};
}

int dataCodewords(int version, Level level) {
  const BlockLayout layout = blockLayout(version, level);
  return totalCodewords(version) - layout.blocks * layout.eccPerBlock;
}

std::vector<int> alignmentCentres(int version) {
  const int n = alignmentCount(version);
  if (n == 0) return {};
  const int step = kAlignmentStep[static_cast<std::size_t>(version - 2)];
  std::vector<int> centres(static_cast<std::size_t>(n));
  centres[0] = 6;
  for (int i = n - 1, at = sideLength(version) - 7; i >= 1; --i, at -= step) {
    centres[static_cast<std::size_t>(i)] = at;
  }
  return centres;
}

}  // namespace velon::qr
