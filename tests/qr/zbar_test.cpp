// Codes from this encoder read back by zbar, an independent decoder: as painted in a window and
// as the console prints them.

#include <gtest/gtest.h>

#include "qr/oracles.h"
#include "qr/sample_data.h"

namespace velon::qr {
namespace {

using testing::Image;
using testing::sampleBytes;
using testing::zbarDecode;

constexpr int kPixelsPerModule = 4;

// An image of a module grid: `light(x, y)` for every module of a side × rows area, with a
// border of `border` modules of the given colour around it.
template <typename Light>
Image render(int side, int rows, int border, bool borderLight, Light light) {
  Image image;
  image.width = (side + 2 * border) * kPixelsPerModule;
  image.height = (rows + 2 * border) * kPixelsPerModule;
  image.pixels.assign(static_cast<std::size_t>(image.width * image.height),
                      borderLight ? 255 : 0);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < side; ++x) {
      const std::uint8_t value = light(x, y) ? 255 : 0;
      for (int py = 0; py < kPixelsPerModule; ++py) {
        for (int px = 0; px < kPixelsPerModule; ++px) {
          const int ix = (x + border) * kPixelsPerModule + px;
          const int iy = (y + border) * kPixelsPerModule + py;
          image.pixels[static_cast<std::size_t>(iy * image.width + ix)] = value;
        }
      }
    }
  }
  return image;
}

// The code as a window paints it: dark modules on a light background with the standard
// four-module quiet zone.
Image painted(const Code& code) {
  return render(code.size(), code.size(), 4, true,
                [&](int x, int y) { return !code.dark(x, y); });
}

// Reads the console drawing back the way a terminal shows it: text colour light, background
// dark, each character one module wide and two high; the terminal's background all around.
Image shownOnTerminal(const std::string& text) {
  std::vector<std::vector<bool>> rows;  // light modules
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "last line without a newline";
    if (end == std::string::npos) break;
    std::vector<bool> upper, lower;
    for (std::size_t i = at; i < end;) {
      if (text[i] == ' ') {
        upper.push_back(false);
        lower.push_back(false);
        ++i;
        continue;
      }
      const std::string glyph = text.substr(i, 3);
      upper.push_back(glyph == "\u2588" || glyph == "\u2580");
      lower.push_back(glyph == "\u2588" || glyph == "\u2584");
      EXPECT_TRUE(glyph == "\u2588" || glyph == "\u2580" || glyph == "\u2584")
          << "unexpected character at byte " << i;
      i += 3;
    }
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
    at = end + 1;
  }
  const int side = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  return render(side, static_cast<int>(rows.size()), 4, false, [&](int x, int y) {
    const auto& row = rows[static_cast<std::size_t>(y)];
    return static_cast<std::size_t>(x) < row.size() && row[static_cast<std::size_t>(x)];
  });
}

struct Case {
  const char* name;
  std::string data;
  Level level;
};

std::vector<Case> cases() {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  return {
      {"pairing link at L, as the console shows it", testing::kPairingUri, Level::L},
      {"pairing link at M, as the window shows it", testing::kPairingUri, Level::M},
      {"empty", "", Level::L},
      {"one byte", "x", Level::M},
      {"every byte value", everyByte, Level::M},
      {"1000 bytes at Q", sampleBytes(1000, 3), Level::Q},
      {"largest at L, version 40", std::string(2953, 'v'), Level::L},
  };
}

TEST(Zbar, DecodesPaintedCodesToTheInput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto code = Encode(c.data, {.level = c.level});
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(zbarDecode(painted(*code)), std::vector<std::string>{c.data});
  }
}

TEST(Zbar, DecodesEveryMask) {
  for (int mask = 0; mask < kMaskCount; ++mask) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    auto code = Encode(testing::kPairingUri, {.level = Level::M, .mask = mask});
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(zbarDecode(painted(*code)), std::vector<std::string>{testing::kPairingUri});
  }
}

TEST(Zbar, DecodesTheConsoleDrawing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto code = Encode(c.data, {.level = c.level});
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(zbarDecode(shownOnTerminal(ConsoleText(*code))), std::vector<std::string>{c.data});
  }
}

// The drawing is meant for light-on-dark: the same characters shown dark-on-light are a
// negative, which the decoder must not read. This guards the choice of characters.
TEST(Zbar, ConsoleDrawingIsNotANegative) {
  auto code = Encode(testing::kPairingUri, {.level = Level::L});
  ASSERT_TRUE(code.has_value());
  Image image = shownOnTerminal(ConsoleText(*code));
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(255 - p);
  EXPECT_EQ(zbarDecode(image), std::vector<std::string>{});
}

}  // namespace
}  // namespace velon::qr
