#include "platform/network_changes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#ifdef __linux__
#include "support/child_process.h"
#endif

namespace velon::platform {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeBurst::Clock;

TEST(ChangeBurst, OneCallbackPerBurstOnceItHasSettledOrGoneOnTooLong) {
  ChangeBurst burst(100ms);
  auto t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(burst.due());
  burst.changed(t0);
  burst.changed(t0 + 50ms);
  EXPECT_EQ(burst.due(), t0 + 150ms);
  EXPECT_EQ(burst.waitLimit(t0 + 100ms), 50ms);
  EXPECT_EQ(burst.waitLimit(t0 + 200ms), 0ms) << "overdue: no wait";
  EXPECT_FALSE(burst.take(t0 + 149ms));
  EXPECT_TRUE(burst.take(t0 + 150ms));
  EXPECT_FALSE(burst.due()) << "the burst is over";
  EXPECT_FALSE(burst.waitLimit(t0 + 1s));

  // Changes every 90 ms never settle; the callback comes at eight times the settle time.
  for (int i = 0; i < 20; ++i) burst.changed(t0 + 1s + i * 90ms);
  EXPECT_EQ(burst.due(), t0 + 1s + 800ms);
}

#ifdef __linux__
TEST(NetworkChanges, AnAddressAddedOrRemovedIsTold) {
  if (std::getenv("VELON_TEST_NETNS") == nullptr) GTEST_SKIP() << "changes addresses: only in the test namespace";
  std::mutex mu;
  std::condition_variable told;
  int calls = 0;
  auto watch = NetworkChanges::start(
      [&] {
        std::lock_guard lock(mu);
        ++calls;
        told.notify_all();
      },
      50ms);
  ASSERT_TRUE(watch) << watch.error().text();
  auto waitCalls = [&](int n) {
    std::unique_lock lock(mu);
    return told.wait_for(lock, 10s, [&] { return calls >= n; });
  };
  auto callsNow = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  // Other tests change this namespace's links meanwhile, so only what this test changes is
  // looked for: each change is told. (How a burst becomes one call is ChangeBurst's test.)
  int before = callsNow();
  ASSERT_EQ(testsupport::runProgram({"ip", "addr", "add", "127.0.9.1/32", "dev", "lo"}), 0);
  ASSERT_TRUE(waitCalls(before + 1)) << "the new address was not told within 10 s";
  std::this_thread::sleep_for(300ms);  // the burst is over
  int afterAdd = callsNow();
  ASSERT_EQ(testsupport::runProgram({"ip", "addr", "del", "127.0.9.1/32", "dev", "lo"}), 0);
  ASSERT_TRUE(waitCalls(afterAdd + 1)) << "the removal was not told within 10 s";
  watch->reset();  // stops at once, with no call after it
}
#else
TEST(NetworkChanges, StartsOrSaysWhyNot) {
  // Wine may lack the notifications; the bridge then goes on with its pings. Either way no call
  // comes unasked, and stopping returns.
  auto watch = NetworkChanges::start([] {});
  if (!watch) {
    EXPECT_NE(watch.error().text().find("watch network changes"), std::string::npos) << watch.error().text();
    return;
  }
  watch->reset();
}
#endif

}  // namespace
}  // namespace velon::platform
