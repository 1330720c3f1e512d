/*
 * Runs a table of nanosecond durations through durationText and compares each result with the
 * exact text expected for it, so a change of unit, fraction or sign shows up as a failed row.
 */
#include "apps/velon-companion/duration_text.h"

#include <gtest/gtest.h>

namespace velon::cli {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, ReadsLikeTheLogAttributes) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0s, "0s"},
                                         {999ns, "999ns"},
                                         {1500us, "1.5ms"},
                                         {250ms, "250ms"},
                                         {2s, "2s"},
                                         {2500ms, "2.5s"},
                                         {60s, "1m0s"},
                                         {90s, "1m30s"},
                                         {3h, "3h0m0s"},
                                         {3h + 1min + 1ms, "3h1m0.001s"},
                                         {-4s, "-4s"}}) {
    // The raw nanosecond count tells which row broke, since the loop goes on after a mismatch.
    EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace velon::cli
