#include "base/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/task_group.h"
#include "support/thread_limit.h"

namespace velon {
namespace {

TEST(TryStartThread, TurnsTheSystemsRefusalIntoAnError) {
  testsupport::ThreadLimit limit;
  limit.setReached(true);
  auto held = std::make_shared<int>(1);
  auto refused = tryStartThread(limit.starter(), [held] {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("start thread: "), std::string::npos) << refused.error().text();
  EXPECT_EQ(held.use_count(), 1) << "the body was kept";

  limit.setReached(false);
  std::atomic<bool> ran{false};
  auto started = tryStartThread(limit.starter(), [&] { ran = true; });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_TRUE(ran);
}

TEST(TaskGroup, ATaskWithoutAThreadIsDroppedAndTheGroupGoesOn) {
  testsupport::ThreadLimit limit;
  TaskGroup tasks(limit.starter());
  limit.setReached(true);
  auto connection = std::make_shared<int>(1);  // stands for a socket the task would own
  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.spawn([connection, &ran] { ran = true; }));
  EXPECT_EQ(connection.use_count(), 1) << "the refused task still holds what it captured";

  limit.setReached(false);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tasks.spawn([&] { ++done; }));
  tasks.wait();
  EXPECT_EQ(done, 3);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velon
