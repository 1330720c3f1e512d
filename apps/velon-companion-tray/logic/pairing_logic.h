#pragma once
// The pairing window's arithmetic and decisions: the countdown text, where the QR code's
// modules go, and which phone counts as newly paired.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion_state.h"

namespace velon::tray {

// "This code expires in M:SS" for the time left, rounded to the nearest second (halves away
// from zero); nullopt once no time is left (the code has expired).
std::optional<std::string> countdownText(std::chrono::nanoseconds left);

// A QR symbol as rows of modules, without a quiet zone of its own.
struct ModuleGrid {
  int size = 0;
  std::vector<bool> dark;  // row-major, size * size
  bool at(int row, int column) const { return dark[static_cast<std::size_t>(row) * size + column]; }
};

// Where the code is painted, in pixels of a window of the given DPI: a square of 220 units whose
// top is `top` units down, centred in the 340-unit client width.
struct CodePlacement {
  int module = 0;  // pixels per module side
  int left = 0;
  int top = 0;
};
CodePlacement placeCode(int size, unsigned dpi, int top);

struct PixelRect {
  int left, top, right, bottom;
  bool operator==(const PixelRect&) const = default;
};
// One rectangle per dark module (right and bottom edges excluded).
std::vector<PixelRect> codeRectangles(const ModuleGrid& grid, unsigned dpi, int top);

// The first phone, in the status's order, whose key was not among the known keys.
std::optional<Phone> firstNewPhone(const std::set<std::string>& known, const std::vector<Phone>& clients);

}  // namespace velon::tray
