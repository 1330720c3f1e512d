#include "qr/symbol.h"

#include <algorithm>
#include <cstdlib>

#include "qr/tables.h"

namespace velon::qr {
namespace {

// The indicator of each level in the format information; L, M, Q, H are not in bit order.
std::uint32_t levelIndicator(Level level) {
  switch (level) {
    case Level::L: return 0b01;
    case Level::M: return 0b00;
    case Level::Q: return 0b11;
    case Level::H: return 0b10;
  }
  return 0;
}

// Appends the remainder of value × x^(checkBits) divided by the generator polynomial.
std::uint32_t withBchCheck(std::uint32_t value, std::uint32_t generator, int checkBits) {
  std::uint32_t rem = value << checkBits;
  for (int bit = 31; bit >= checkBits; --bit) {
    if (rem & (1u << bit)) rem ^= generator << (bit - checkBits);
  }
  return (value << checkBits) | rem;
}

bool bit(std::uint32_t value, int i) { return (value >> i) & 1; }

// A 7×7 finder pattern whose top-left module is (left, top), with the light separator around
// it clipped to the symbol.
void drawFinder(Grid& grid, int left, int top) {
  for (int dy = -1; dy <= 7; ++dy) {
    for (int dx = -1; dx <= 7; ++dx) {
      const int x = left + dx;
      const int y = top + dy;
      if (x < 0 || y < 0 || x >= grid.size() || y >= grid.size()) continue;
      const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));  // 0 at the centre
      grid.setReserved(x, y, ring != 2 && ring != 4);
    }
  }
}

void drawAlignment(Grid& grid, int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      grid.setReserved(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }
}

void drawVersion(Grid& grid, int version) {
  const std::uint32_t bits = versionBits(version);
  const int far = grid.size() - 11;
  for (int i = 0; i < 18; ++i) {
    // A 6×3 block above the bottom-left finder and its transpose left of the top-right one.
    grid.setReserved(i / 3, far + i % 3, bit(bits, i));
    grid.setReserved(far + i % 3, i / 3, bit(bits, i));
  }
}

}  // namespace

std::uint32_t formatBits(Level level, int mask) {
  const std::uint32_t data = (levelIndicator(level) << 3) | static_cast<std::uint32_t>(mask);
  // Generator x^10 + x^8 + x^5 + x^4 + x^2 + x + 1; the XOR keeps the bits from ever all being 0.
  return withBchCheck(data, 0b101'0011'0111, 10) ^ 0b101'0100'0001'0010;
}

std::uint32_t versionBits(int version) {
  // Generator x^12 + x^11 + x^10 + x^9 + x^8 + x^5 + x^2 + 1.
  return withBchCheck(static_cast<std::uint32_t>(version), 0b1'1111'0010'0101, 12);
}

Grid functionPatterns(int version) {
  Grid grid(sideLength(version));
  const int size = grid.size();

  drawFinder(grid, 0, 0);
  drawFinder(grid, size - 7, 0);
  drawFinder(grid, 0, size - 7);

  for (int i = 8; i < size - 8; ++i) {
    grid.setReserved(i, 6, i % 2 == 0);
    grid.setReserved(6, i, i % 2 == 0);
  }

  const std::vector<int> centres = alignmentCentres(version);
  const int last = static_cast<int>(centres.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    for (int j = 0; j <= last; ++j) {
      // The three corners that hold finder patterns get none.
      if ((i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0)) continue;
      drawAlignment(grid, centres[static_cast<std::size_t>(j)],
                    centres[static_cast<std::size_t>(i)]);
    }
  }

  if (version >= 7) drawVersion(grid, version);

  // Reserve the format areas now so that data skips them; drawFormat fills them per mask.
  for (int i = 0; i < 9; ++i) {
    if (i != 6) {
      grid.setReserved(8, i, false);
      grid.setReserved(i, 8, false);
    }
  }
  for (int i = 0; i < 8; ++i) {
    grid.setReserved(size - 1 - i, 8, false);
    grid.setReserved(8, size - 1 - i, false);
  }
  grid.setReserved(8, size - 8, true);  // the dark module, always dark
  return grid;
}

void placeCodewords(Grid& grid, std::span<const std::uint8_t> codewords) {
  const int size = grid.size();
  const std::size_t totalBits = codewords.size() * 8;
  std::size_t next = 0;
  bool upward = true;
  // Column pairs from the right edge; the pair that would hold the vertical timing pattern
  // shifts one column left.
  for (int right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int step = 0; step < size; ++step) {
      const int y = upward ? size - 1 - step : step;
      for (int x = right; x >= right - 1; --x) {
        if (grid.reserved(x, y)) continue;
        bool dark = false;
        if (next < totalBits) {
          dark = (codewords[next / 8] >> (7 - next % 8)) & 1;
          ++next;
        }
        grid.set(x, y, dark);
      }
    }
    upward = !upward;
  }
}

void drawFormat(Grid& grid, Level level, int mask) {
  const std::uint32_t bits = formatBits(level, mask);
  const int size = grid.size();
  // Around the top-left finder: bits 0-7 down column 8 (skipping the timing row), bits 8-14
  // leftwards along row 8 (skipping the timing column).
  for (int i = 0; i < 15; ++i) {
    if (i < 6) {
      grid.setReserved(8, i, bit(bits, i));
    } else if (i < 8) {
      grid.setReserved(8, i + 1, bit(bits, i));
    } else if (i == 8) {
      grid.setReserved(7, 8, bit(bits, i));
    } else {
      grid.setReserved(14 - i, 8, bit(bits, i));
    }
  }
  // The second copy: bits 0-7 along row 8 from the right edge, bits 8-14 down column 8 to the
  // bottom edge.
  for (int i = 0; i < 8; ++i) grid.setReserved(size - 1 - i, 8, bit(bits, i));
  for (int i = 8; i < 15; ++i) grid.setReserved(8, size - 15 + i, bit(bits, i));
}

}  // namespace velon::qr
