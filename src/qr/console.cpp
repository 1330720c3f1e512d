#include "qr/qr.h"

namespace velon::qr {
namespace {

// Light modules are painted in the text colour and dark ones left as the background, so that
// the code reads correctly on the usual dark terminal.
constexpr std::string_view kBothDark = " ";
constexpr std::string_view kBothLight = "\u2588";   // █ full block
constexpr std::string_view kUpperLight = "\u2580";  // ▀ upper half block
constexpr std::string_view kLowerLight = "\u2584";  // ▄ lower half block

}  // namespace

std::string ConsoleText(const Code& code) {
  const int side = code.size() + 2 * kConsoleQuietZone;
  // Row `side` lies below the drawing (the side is always odd): it is left to the terminal's
  // background, like everything else around the drawing, so the quiet zone stays two modules
  // deep at the bottom as on the other sides.
  auto light = [&](int x, int y) {
    if (y >= side) return false;
    const int cx = x - kConsoleQuietZone;
    const int cy = y - kConsoleQuietZone;
    if (cx < 0 || cy < 0 || cx >= code.size() || cy >= code.size()) return true;
    return !code.dark(cx, cy);
  };

  std::string text;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool upper = light(x, y);
      const bool lower = light(x, y + 1);
      text += upper ? (lower ? kBothLight : kUpperLight) : (lower ? kLowerLight : kBothDark);
    }
    text += '\n';
  }
  return text;
}

}  // namespace velon::qr
