// The random source: every byte asked for is filled, and a program's first bytes come from the
// system's generator without a word on standard error (on Windows, libgcrypt's own generator
// printed a note about "diskperf" there, after walking every process's handles for entropy).

#include "base/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velon {
namespace {

TEST(Random, FillsEveryByteAskedFor) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto first = randomBytes(size);
    auto second = randomBytes(size);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), size);
    if (size < 32) continue;
    EXPECT_NE(*first, *second);
    // Zeros left where nothing was written would show as long runs; 1 MiB of random bytes has
    // no run of 32.
    std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_EQ(std::search(first->begin(), first->end(), zeros.begin(), zeros.end()), first->end());
  }
}

TEST(RandomDeathTest, AProgramsFirstBytesSayNothingOnStandardError) {
  // A new process of this program, so that these are its first random bytes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto bytes = randomBytes(32);
        std::_Exit(bytes && bytes->size() == 32 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velon
