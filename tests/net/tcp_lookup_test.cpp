/*
 * Checks how dialTcp treats host lookups, with lookup functions passed in by the tests in place of
 * real DNS. One process-wide gate, guarded by its mutex, holds hanging lookups back and counts
 * calls. A hanging lookup can outlive the dial that started it, so the fixture closes the gate
 * before a test, opens it afterwards and waits until runningLookups() is back to zero. The local
 * server is there only to be connected to; no test sends it a request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "test_server.h"

namespace velon::net {
namespace {

using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

constexpr auto kShortWait = std::chrono::milliseconds(100);
constexpr auto kLongEnough = std::chrono::seconds(10);

// A resolver that hangs until the test lets it go, as getaddrinfo does with a dead DNS server.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int lookupsOfLiterals = 0;
};
// A function static rather than a fixture member, because lookups still waiting here may outlast
// the dialTcp call that started them.
Gate& gate() {
  static Gate instance;
  return instance;
}

// Counts itself in before it waits, and notifies so that waitForEntered sees the new count. The
// wait releases the mutex, so several lookups can hang at once.
Result<std::vector<std::string>> hangingLookup(const std::string&) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.entered;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.open; });
  return std::vector<std::string>{"127.0.0.1"};
}

// Answers with loopback for whatever name it gets. It counts calls for address literals, which
// dialTcp should never make.
Result<std::vector<std::string>> loopbackLookup(const std::string& host) {
  if (host == "127.0.0.1" || host == "::1") {
    std::lock_guard lock(gate().mutex);
    ++gate().lookupsOfLiterals;
  }
  return std::vector<std::string>{"127.0.0.1"};
}
Result<std::vector<std::string>> failingLookup(const std::string& host) {
  return fail("lookup " + host + ": no such host");
}
// Succeeds with no addresses, which dialTcp must report as an error of its own, unlike a failed
// lookup.
Result<std::vector<std::string>> emptyLookup(const std::string&) { return std::vector<std::string>{}; }

class TcpLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(gate().mutex);
    gate().open = false;
    gate().entered = 0;
    gate().lookupsOfLiterals = 0;
  }
  // Lets every hanging lookup finish so that the next test starts with none running.
  void TearDown() override {
    {
      std::lock_guard lock(gate().mutex);
      gate().open = true;
    }
    gate().cv.notify_all();
    auto until = std::chrono::steady_clock::now() + kLongEnough;
    // Polls because the gate only tells when lookups enter, not when they have left. The time
    // limit turns a stuck lookup into a failed expectation instead of an endless test run.
    while (runningLookups() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runningLookups(), 0);
  }
  // Waits until at least count lookups have entered since SetUp. A failed ASSERT here returns only
  // from this helper, so the caller still carries on.
  void waitForEntered(int count) {
    std::unique_lock lock(gate().mutex);
    ASSERT_TRUE(gate().cv.wait_for(lock, kLongEnough, [&] { return gate().entered >= count; }));
  }

  TestHttpServer server_{[](const TestRequest&) { return TestReply{}; }};
};

TEST_F(TcpLookup, ConnectsToWhatTheLookupFindsAndReportsItsFailures) {
  Context ctx = Context::background().withTimeout(kLongEnough);
  EXPECT_TRUE(dialTcp(ctx, "relay.test", server_.port(), loopbackLookup));
  // Literals are connected to as they stand.
  EXPECT_TRUE(dialTcp(ctx, "127.0.0.1", server_.port(), loopbackLookup));
  EXPECT_EQ(gate().lookupsOfLiterals, 0);

  // The address prefix is expected once, in front of either the lookup's own error or the "no
  // addresses" text.
  const std::string where = "dial tcp relay.test:" + std::to_string(server_.port()) + ": ";
  struct Case {
    HostLookup lookup;
    std::string text;
  };
  const Case cases[] = {
      {failingLookup, where + "lookup relay.test: no such host"},
      {emptyLookup, where + "lookup relay.test: no addresses"},
  };
  for (const Case& c : cases) {
    auto stream = dialTcp(ctx, "relay.test", server_.port(), c.lookup);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), c.text);
  }
}

TEST_F(TcpLookup, TheContextBoundsAHangingLookup) {
  // The first round ends by timeout, the second by a cancel from another thread after the same 100
  // ms. Each must give its own error kind.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    Context ctx = cancel ? Context::background().withCancel() : Context::background().withTimeout(kShortWait);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(kShortWait);
        ctx.cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto stream = dialTcp(ctx, "slow.test", server_.port(), hangingLookup);
    // Joined before the ASSERT, which may leave the test: destroying a joinable thread would end
    // the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(stream);
    EXPECT_TRUE(is(stream.error(), cancel ? kCanceled : kDeadlineExceeded)) << stream.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongEnough);
  }
  // The hanging lookups hold up no one else.
  EXPECT_EQ(runningLookups(), 2);
  EXPECT_TRUE(dialTcp(Context::background().withTimeout(kLongEnough), "relay.test", server_.port(), loopbackLookup));
}

// Fills the limit with hanging lookups, one per round, then shows that even a lookup that would
// answer at once is refused.
TEST_F(TcpLookup, RefusesNewLookupsWhileTooManyHang) {
  for (int i = 0; i < kMaxRunningLookups; ++i) {
    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
      // Cancels only once lookup i + 1 is inside the gate, so that each round surely leaves one
      // more running. Cancelling earlier could leave the count short of the limit.
      waitForEntered(i + 1);
      ctx.cancel();
    });
    EXPECT_FALSE(dialTcp(ctx, "slow.test", server_.port(), hangingLookup));
    canceller.join();
  }
  Context ctx = Context::background().withTimeout(kLongEnough);
  auto refused = dialTcp(ctx, "relay.test", server_.port(), loopbackLookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp relay.test:" + std::to_string(server_.port()) +
                                        ": lookup relay.test: too many lookups in progress (" +
                                        std::to_string(kMaxRunningLookups) + ")");
  // Literals need no lookup and still connect.
  EXPECT_TRUE(dialTcp(ctx, "127.0.0.1", server_.port(), loopbackLookup));
}

}  // namespace
}  // namespace velon::net
