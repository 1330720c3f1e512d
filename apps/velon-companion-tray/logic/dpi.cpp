/*
 * Converts between layout units, points and pixels in 64-bit steps to avoid overflow;
 * unitsFromPixels needs a dpi above zero.
 */
#include "dpi.h"

namespace velon::tray {

int scale(int value, unsigned dpi) { return static_cast<int>(static_cast<long long>(value) * dpi / kBaseDpi); }

int fontHeight(int points, unsigned dpi) { return static_cast<int>(-(static_cast<long long>(points) * dpi / 72)); }

int unitsFromPixels(int pixels, unsigned dpi) {
  return static_cast<int>((static_cast<long long>(pixels) * kBaseDpi + dpi - 1) / dpi);
}

}  // namespace velon::tray
