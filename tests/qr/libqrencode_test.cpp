// The encoder against libqrencode: whole matrices for the same data, level, version and mask.

#include <gtest/gtest.h>

#include <algorithm>

#include "qr/oracles.h"
#include "qr/sample_data.h"

namespace velon::qr {
namespace {

using testing::difference;
using testing::libqrencode;
using testing::rowsOf;
using testing::sampleBytes;

constexpr Level kLevels[] = {Level::L, Level::M, Level::Q, Level::H};

void expectSameMatrix(std::string_view data, Level level, int version, int mask) {
  SCOPED_TRACE("level " + std::string(levelName(level)) + ", version " +
               std::to_string(version) + ", mask " + std::to_string(mask) + ", " +
               std::to_string(data.size()) + " bytes");
  auto ours = Encode(data, {.level = level, .version = version, .mask = mask});
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  auto theirs = libqrencode(data, level, version, mask);
  ASSERT_TRUE(theirs.has_value()) << "libqrencode refused the data";
  ASSERT_EQ(theirs->version, version);
  EXPECT_EQ(difference(rowsOf(*ours), theirs->rows), "");
}

// Every version and level, with the symbol filled to the last byte (no pad codewords, the
// terminator cut short) and half filled (pad codewords), so that every block layout and every
// alignment and version pattern is compared.
TEST(Libqrencode, SameMatrixInEveryVersionAndLevel) {
  for (Level level : kLevels) {
    for (int version = kMinVersion; version <= kMaxVersion; ++version) {
      const auto capacity = static_cast<std::size_t>(byteCapacity(version, level));
      const auto seed = static_cast<std::uint32_t>(version * 4 + static_cast<int>(level));
      expectSameMatrix(sampleBytes(capacity, seed), level, version, version % 8);
      expectSameMatrix(sampleBytes(capacity / 2, seed), level, version, (version + 3) % 8);
    }
  }
}

TEST(Libqrencode, SameMatrixWithEveryMask) {
  for (int version : {1, 7, 10, 27, 40}) {
    for (Level level : {Level::L, Level::M}) {
      for (int mask = 0; mask < kMaskCount; ++mask) {
        const auto length = std::min<std::size_t>(100, byteCapacity(version, level));
        expectSameMatrix(testing::kPairingUri.substr(0, length), level, version, mask);
      }
    }
  }
}

struct Input {
  const char* name;
  std::string data;
  Level level;
};

// With nothing forced both must pick the same version and, through the same penalty rules, the
// same mask. (libqrencode refuses empty data, so that case is tested elsewhere.)
TEST(Libqrencode, SameChoiceOfVersionAndMask) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  const Input inputs[] = {
      {"one byte", "a", Level::L},
      {"NUL bytes", std::string(40, '\0'), Level::M},
      {"every byte value", everyByte, Level::L},
      {"pairing link at L", testing::kPairingUri, Level::L},
      {"pairing link at M", testing::kPairingUri, Level::M},
      {"long text at L", sampleBytes(2000, 7), Level::L},
      {"longest at M", sampleBytes(2331, 8), Level::M},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    auto ours = Encode(input.data, {.level = input.level});
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    auto theirs = libqrencode(input.data, input.level, 0, -1);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(ours->version(), theirs->version);
    EXPECT_EQ(difference(rowsOf(*ours), theirs->rows), "");
  }
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    const std::string data = sampleBytes(seed * 7 % 400, seed);
    const Level level = kLevels[seed % 4];
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto ours = Encode(data, {.level = level});
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    auto theirs = libqrencode(data, level, 0, -1);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(difference(rowsOf(*ours), theirs->rows), "");
  }
}

// Where the version changes: the last length that fits and the first that does not.
TEST(Libqrencode, SameVersionAtCapacityBoundaries) {
  for (Level level : {Level::L, Level::M}) {
    for (int version : {1, 2, 9, 10, 26, 39}) {
      const auto capacity = static_cast<std::size_t>(byteCapacity(version, level));
      for (std::size_t length : {capacity, capacity + 1}) {
        SCOPED_TRACE(std::string(levelName(level)) + " " + std::to_string(length) + " bytes");
        const std::string data(length, 'x');
        auto ours = Encode(data, {.level = level});
        ASSERT_TRUE(ours.has_value()) << ours.error().text();
        auto theirs = libqrencode(data, level, 0, -1);
        ASSERT_TRUE(theirs.has_value());
        EXPECT_EQ(ours->version(), theirs->version);
        EXPECT_EQ(ours->version(), length == capacity ? version : version + 1);
      }
    }
  }
}

// Data one byte over a version's capacity is refused by both.
TEST(Libqrencode, BothRefuseOneByteOverAForcedVersion) {
  for (Level level : kLevels) {
    for (int version : {1, 9, 10, 40}) {
      const std::string data(static_cast<std::size_t>(byteCapacity(version, level)) + 1, 'x');
      EXPECT_FALSE(Encode(data, {.level = level, .version = version}).has_value());
      // libqrencode grows the version instead of failing when it may.
      auto theirs = libqrencode(data, level, version, 0);
      EXPECT_TRUE(!theirs || theirs->version > version);
    }
  }
}

}  // namespace
}  // namespace velon::qr
