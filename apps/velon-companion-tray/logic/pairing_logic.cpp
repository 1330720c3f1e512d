/*
 * Computes what the pairing window shows: the countdown wording, the pixel rectangles of the code,
 * and the phone that was not known before. The functions keep no state, and codeRectangles builds
 * on the placement that placeCode works out.
 */
#include "pairing_logic.h"

#include <cstdio>

namespace velon::tray {

std::optional<std::string> countdownText(std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // Positive, so rounding half away from zero is rounding half up.
  long long seconds = (left.count() + 500'000'000) / 1'000'000'000;
  char text[64];
  std::snprintf(text, sizeof text, "This code expires in %lld:%02lld", seconds / 60, seconds % 60);
  return std::string(text);
}

CodePlacement placeCode(int size, unsigned dpi, int top) {
  CodePlacement p;
  if (size <= 0) return p;
  long long d = dpi;
  long long area = d * 220 / 96;
  // Whole pixels keep the modules equal in size, and the remainder becomes margin. At 96 DPI with
  // size 29 and top 24, a module is 7 pixels, 203 are drawn, and the code starts at left 68, top
  // 32.
  p.module = static_cast<int>(area / size);
  long long drawn = static_cast<long long>(size) * p.module;
  p.top = static_cast<int>((area - drawn) / 2 + top * d / 96);
  p.left = static_cast<int>((d * 340 / 96 - drawn) / 2);
  return p;
}

std::vector<PixelRect> codeRectangles(const ModuleGrid& grid, unsigned dpi, int top) {
  std::vector<PixelRect> rects;
  CodePlacement p = placeCode(grid.size, dpi, top);
  for (int i = 0; i < grid.size; ++i) {
    for (int j = 0; j < grid.size; ++j) {
      if (!grid.at(i, j)) continue;
      rects.push_back({p.left + p.module * j, p.top + p.module * i, p.left + p.module * (j + 1),
                       p.top + p.module * (i + 1)});
    }
  }
  return rects;
}

std::optional<Phone> firstNewPhone(const std::set<std::string>& known, const std::vector<Phone>& clients) {
  for (const Phone& phone : clients) {
    if (!known.contains(phone.publicKey)) return phone;
  }
  return std::nullopt;
}

}  // namespace velon::tray
