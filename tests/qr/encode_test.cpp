// Choice of version, refusals, and the bitmap layout that windows paint from.

#include <gtest/gtest.h>

#include <array>

#include "qr/qr.h"

namespace velon::qr {
namespace {

// Bytes per version in byte mode, as tabulated in ISO/IEC 18004 (Table 7).
constexpr std::array<int, 40> kCapacityL{
    17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,  458,
    520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465, 1528,
    1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953};
constexpr std::array<int, 40> kCapacityM{
    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,  362,
    412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125, 1190,
    1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

TEST(Encode, SmallestVersionThatHoldsTheData) {
  for (auto [level, table] : {std::pair{Level::L, &kCapacityL}, std::pair{Level::M, &kCapacityM}}) {
    for (int version = 1; version <= 40; ++version) {
      const int capacity = (*table)[static_cast<std::size_t>(version - 1)];
      SCOPED_TRACE(std::string(levelName(level)) + " version " + std::to_string(version));
      EXPECT_EQ(byteCapacity(version, level), capacity);
      // A fixed mask: the choice of version does not depend on it, and scoring eight masks
      // of large symbols makes this slow in sanitizer builds.
      auto full = Encode(std::string(static_cast<std::size_t>(capacity), 'a'),
                         {.level = level, .mask = 0});
      ASSERT_TRUE(full.has_value()) << full.error().text();
      EXPECT_EQ(full->version(), version);
      if (version < 40) {
        auto over = Encode(std::string(static_cast<std::size_t>(capacity) + 1, 'a'),
                           {.level = level, .mask = 0});
        ASSERT_TRUE(over.has_value()) << over.error().text();
        EXPECT_EQ(over->version(), version + 1);
      }
    }
  }
}

TEST(Encode, EmptyDataFitsTheSmallestSymbol) {
  auto code = Encode("", {.level = Level::H});
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(code->version(), 1);
  EXPECT_EQ(code->size(), 21);
}

TEST(Encode, KeepsAForcedVersionAndMask) {
  auto code = Encode("velon", {.level = Level::L, .version = 12, .mask = 5});
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(code->version(), 12);
  EXPECT_EQ(code->size(), 17 + 4 * 12);
  EXPECT_EQ(code->mask(), 5);
  EXPECT_EQ(code->level(), Level::L);
}

struct Refusal {
  const char* name;
  std::size_t bytes;
  Options options;
  const char* message;
  bool tooLong;
};

TEST(Encode, RefusesWithAClearError) {
  const Refusal refusals[] = {
      {"longest at L plus one", 2954, {.level = Level::L},
       "encode QR code: data too long: 2954 bytes, at most 2953 at level L", true},
      {"longest at M plus one", 2332, {.level = Level::M},
       "encode QR code: data too long: 2332 bytes, at most 2331 at level M", true},
      {"too long for a forced version", 15, {.level = Level::M, .version = 1},
       "encode QR code: data too long: 15 bytes, at most 14 in version 1 at level M", true},
      {"version 0", 1, {.version = 0}, "encode QR code: version 0 is not between 1 and 40",
       false},
      {"version 41", 1, {.version = 41}, "encode QR code: version 41 is not between 1 and 40",
       false},
      {"mask -1", 1, {.mask = -1}, "encode QR code: mask -1 is not between 0 and 7", false},
      {"mask 8", 1, {.mask = 8}, "encode QR code: mask 8 is not between 0 and 7", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto code = Encode(std::string(r.bytes, 'a'), r.options);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().text(), r.message);
    EXPECT_EQ(is(code.error(), kDataTooLong), r.tooLong);
  }
}

// The tray paints from bitmap(): rows of ⌈size / 8⌉ bytes, the leftmost module in the highest
// bit, set when dark. It must hold the same modules as dark(), which the comparisons with
// libqrencode and the known symbols check.
TEST(Encode, BitmapLayout) {
  for (int version : {1, 2, 40}) {
    SCOPED_TRACE("version " + std::to_string(version));
    auto code = Encode("x", {.version = version});
    ASSERT_TRUE(code.has_value()) << code.error().text();
    const int size = code->size();
    const int stride = (size + 7) / 8;
    ASSERT_EQ(code->stride(), stride);
    const auto& bitmap = code->bitmap();
    ASSERT_EQ(bitmap.size(), static_cast<std::size_t>(stride * size));
    auto bitAt = [&](int x, int y) {
      return (bitmap[static_cast<std::size_t>(y * stride + x / 8)] >> (7 - x % 8)) & 1;
    };
    // Bits past the last column stay clear.
    for (int y = 0; y < size; ++y) {
      for (int x = size; x < stride * 8; ++x) EXPECT_EQ(bitAt(x, y), 0);
    }
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) ASSERT_EQ(code->dark(x, y), bitAt(x, y) == 1);
    }
  }
}

}  // namespace
}  // namespace velon::qr
