#pragma once
// A code's modules as text, for comparing codes in tests.

#include <string>
#include <vector>

#include "qr/qr.h"

namespace velon::qr::testing {

// Rows of '#' (dark) and '.' (light).
using Matrix = std::vector<std::string>;

inline Matrix rowsOf(const Code& code) {
  Matrix rows;
  for (int y = 0; y < code.size(); ++y) {
    std::string row;
    for (int x = 0; x < code.size(); ++x) row += code.dark(x, y) ? '#' : '.';
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velon::qr::testing
