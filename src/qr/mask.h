#pragma once
// Data masks and the penalty score that chooses between them (ISO/IEC 18004, 7.8).

#include <vector>

#include "qr/grid.h"

namespace velon::qr {

// Whether mask pattern `mask` inverts the module in column x, row y.
bool maskInverts(int mask, int x, int y);

// Inverts the modules that are not reserved wherever the mask says so; applying it twice undoes
// it.
void applyMask(Grid& grid, int mask);

struct Penalty {
  int runs = 0;      // N1: five or more same-coloured modules in a row or column
  int blocks = 0;    // N2: 2×2 blocks of one colour
  int finders = 0;   // N3: finder-like 1:1:3:1:1 patterns beside a light area
  int balance = 0;   // N4: deviation of the dark share from one half
  int total() const { return runs + blocks + finders + balance; }
};

// The whole symbol, with the format information drawn.
Penalty evaluate(const Grid& grid);

// The N1 and N3 scores of one row or column (dark = true); outside the symbol counts as light.
Penalty evaluateLine(const std::vector<bool>& modules);

}  // namespace velon::qr
