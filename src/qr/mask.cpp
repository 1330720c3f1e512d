#include "qr/mask.h"

#include <cstdlib>
#include <vector>

namespace velon::qr {
namespace {

constexpr int kRunWeight = 3;
constexpr int kBlockWeight = 3;
constexpr int kFinderWeight = 40;
constexpr int kBalanceWeight = 10;

// Stands for the light quiet zone outside the symbol: longer than any light run a finder-like
// pattern could ask for.
constexpr int kOutside = 1 << 20;

void add(Penalty& sum, const Penalty& line) {
  sum.runs += line.runs;
  sum.finders += line.finders;
}

}  // namespace

Penalty evaluateLine(const std::vector<bool>& line) {
  Penalty penalty;
  // Runs of one colour, alternating, starting and ending with a light run that includes the
  // quiet zone (so a symbol edge counts as light on that side).
  std::vector<int> runs;
  runs.push_back(kOutside);
  bool colour = false;
  for (bool dark : line) {
    if (dark == colour) {
      ++runs.back();
    } else {
      runs.push_back(1);
      colour = dark;
    }
  }
  if (colour) runs.push_back(0);
  runs.back() += kOutside;

  // N1 counts the symbol's own modules only, so the first and last runs lose the quiet zone.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    int length = runs[i];
    if (i == 0) length -= kOutside;
    if (i + 1 == runs.size()) length -= kOutside;
    if (length >= 5) penalty.runs += kRunWeight + (length - 5);
  }

  // Dark runs sit at odd indexes. A pattern dark:light:dark:light:dark in the ratio 1:1:3:1:1
  // counts once when a light run at least four units long lies on either side.
  for (std::size_t i = 3; i + 3 < runs.size(); i += 2) {
    const int unit = runs[i - 2];
    if (runs[i - 1] != unit || runs[i] != 3 * unit || runs[i + 1] != unit ||
        runs[i + 2] != unit) {
      continue;
    }
    if (runs[i - 3] >= 4 * unit || runs[i + 3] >= 4 * unit) penalty.finders += kFinderWeight;
  }
  return penalty;
}

bool maskInverts(int mask, int x, int y) {
  // The standard writes these with i the row and j the column.
  const int i = y;
  const int j = x;
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    case 7: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
  }
  return false;
}

void applyMask(Grid& grid, int mask) {
  for (int y = 0; y < grid.size(); ++y) {
    for (int x = 0; x < grid.size(); ++x) {
      if (!grid.reserved(x, y) && maskInverts(mask, x, y)) grid.flip(x, y);
    }
  }
}

Penalty evaluate(const Grid& grid) {
  const int size = grid.size();
  Penalty penalty;
  std::vector<bool> line(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) line[static_cast<std::size_t>(x)] = grid.dark(x, y);
    add(penalty, evaluateLine(line));
  }
  for (int x = 0; x < size; ++x) {
    for (int y = 0; y < size; ++y) line[static_cast<std::size_t>(y)] = grid.dark(x, y);
    add(penalty, evaluateLine(line));
  }

  int dark = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (grid.dark(x, y)) ++dark;
      if (x + 1 < size && y + 1 < size) {
        const bool c = grid.dark(x, y);
        if (grid.dark(x + 1, y) == c && grid.dark(x, y + 1) == c && grid.dark(x + 1, y + 1) == c) {
          penalty.blocks += kBlockWeight;
        }
      }
    }
  }

  // Each full 5 % step away from 50 % dark costs one weight: k = ⌊|20·dark − 10·total| / total⌋.
  const int total = size * size;
  penalty.balance = kBalanceWeight * (std::abs(20 * dark - 10 * total) / total);
  return penalty;
}

}  // namespace velon::qr
