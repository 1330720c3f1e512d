// The console drawing: half blocks, light modules in the text colour, a two-module quiet zone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qr/qr.h"

namespace velon::qr {
namespace {

// "velon://bridge/pair?c=1" at level H (the known version 3 symbol of known_codes_test.cpp):
// " " both dark, "█" both light, "▀" upper light, "▄" lower light. The last line's
// lower half lies below the drawing and is left to the background.
constexpr std::string_view kDrawing = R"(█████████████████████████████████
██ ▄▄▄▄▄ █ ▀   ▄▄▄▀ ▄█ █ ▄▄▄▄▄ ██
██ █   █ █▀ ▀▀▀ ██▄▄▀▀██ █   █ ██
██ █▄▄▄█ █ ████▄ ▄   ▀▀█ █▄▄▄█ ██
██▄▄▄▄▄▄▄█▄█ █ █ ▀ █▄▀▄█▄▄▄▄▄▄▄██
██▀█▀▄██▄█▀██  ▀▄ ▄ ██▄█▀▄▄▄█  ██
██▄▄▄▄█ ▄▀▄ ▀██▀▀█ ▄▄ █▀ ▄ ▀  ▀██
██▄█ █ ▀▄▀ ▄ ▄▀▄▄▄ ▄  ▀▀▄ █▀█ ▄██
███▄█▄▀█▄▀▀█▄█▀ ███▀ ██▀ ▄▀▄█▄ ██
██▄▄▄▄▄▀▄█ ▄█▄ ▄▄▄ █ ▄▀█▀▀█▄█▄▀██
██▄█▀█▀ ▄██▀ █ █  ▀ ▀▀█▄█ ▄ █▄▄██
██▄█▄▄▄▄▄▄ ▄▀▄ ▄▀   ▄▀ ▄▄▄ ▄   ██
██ ▄▄▄▄▄ ██▄▀▀▄▀▄▄▄▄██ █▄█ ▄  ███
██ █   █ █▀█▀ ▀ ▄█▄█▄▀     ██▄ ██
██ █▄▄▄█ ███ █▀▀▄█ ▀▄  █▀█ ██▀▄██
██▄▄▄▄▄▄▄████▄█▄███▄██▄▄▄▄█▄█▄███
▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀
)";

TEST(ConsoleText, DrawsTheKnownCode) {
  auto code = Encode("velon://bridge/pair?c=1", {.level = Level::H});
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(ConsoleText(*code), kDrawing);
}

// Counts the characters (not bytes) of each line.
std::vector<int> lineWidths(const std::string& text) {
  std::vector<int> widths{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      widths.push_back(0);
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++widths.back();
    }
  }
  return widths;
}

TEST(ConsoleText, TwoModuleRowsPerLineWithTheQuietZone) {
  for (int version : {1, 10, 40}) {
    SCOPED_TRACE("version " + std::to_string(version));
    auto code = Encode("x", {.level = Level::L, .version = version});
    ASSERT_TRUE(code.has_value()) << code.error().text();
    const std::string text = ConsoleText(*code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<int> widths = lineWidths(text);
    widths.pop_back();  // after the final newline
    const int side = code->size() + 4;
    EXPECT_EQ(widths.size(), static_cast<std::size_t>((side + 1) / 2));
    for (int width : widths) EXPECT_EQ(width, side);
  }
}

}  // namespace
}  // namespace velon::qr
