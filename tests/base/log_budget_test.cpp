#include "base/log_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velon {
namespace {

using namespace std::chrono_literals;
using Clock = LogBudget::Clock;

TEST(LogBudget, LetsABurstThroughThenOneLinePerPeriodAndCountsTheRest) {
  Clock::time_point now{};
  LogBudget budget(3, 10s, [&] { return now; });
  struct Step {
    Clock::duration advance;
    std::optional<std::size_t> expected;  // none: held back; else lines held back before it
  };
  const Step steps[] = {
      {0s, 0},  {0s, 0},  {0s, 0},  // the burst
      {0s, std::nullopt}, {9s, std::nullopt},
      {1s, 2},                      // one period later: one line, telling of the two held back
      {0s, std::nullopt},
      {25s, 1},  {0s, 0},           // two periods earned two lines
      {0s, std::nullopt},
      {1h, 1},  {0s, 0}, {0s, 0},   // a long quiet earns a full burst again, no more
      {0s, std::nullopt},
  };
  int i = 0;
  for (const Step& step : steps) {
    now += step.advance;
    EXPECT_EQ(budget.take(), step.expected) << "step " << i;
    ++i;
  }
}

TEST(LogBudget, LogsWithTheNumberHeldBack) {
  Clock::time_point now{};
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); }, LogLevel::Info);
  LogBudget budget(1, 1min, [&] { return now; });
  for (int i = 0; i < 4; ++i) budget.log(logger, LogLevel::Warn, "refused", {{"address", "10.0.0.9"}});
  now += 1min;
  budget.log(logger, LogLevel::Warn, "refused", {{"address", "10.0.0.9"}});
  budget.log(logger, LogLevel::Debug, "not even counted");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=refused address=10.0.0.9\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=refused suppressed=3 address=10.0.0.9\n"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace velon
