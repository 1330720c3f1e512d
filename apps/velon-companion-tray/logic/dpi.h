#pragma once
// Layout units: windows are laid out in 96-DPI units and scaled to each window's DPI.

namespace velon::tray {

inline constexpr unsigned kBaseDpi = 96;

// value x dpi / 96, truncated.
int scale(int value, unsigned dpi);

// The CreateFontW height of a font of `points` at `dpi`: -(points x dpi) / 72, truncated
// toward zero.
int fontHeight(int points, unsigned dpi);

// A measured height in pixels back in units, rounded up so that scaling it again never cuts
// a line.
int unitsFromPixels(int pixels, unsigned dpi);

// A window's DPI as the system reports it; 0 (not known) counts as 96.
inline unsigned effectiveDpi(unsigned reported) { return reported == 0 ? kBaseDpi : reported; }

// The left (or top) edge that centres `outer` pixels in a work area.
inline int centred(int workStart, int workLength, int outer) { return workStart + (workLength - outer) / 2; }

}  // namespace velon::tray
