// The relay keeper with shortened timers against a scripted tunnel and a real state store.
#include "apps/velon-companion/relay_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_tunnel.h"
#include "state/support.h"
#include "support/key_text.h"

namespace velon::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunnelnet::derp::Region;

using testing::FakeTunnel;
using testing::LogLines;

using testsupport::newPublicKeyText;

// The tests run the keeper's loop on a thread of its own and steer it through phones added to or
// removed from the store, holds, wakes and the tunnel's script. They then check the recorded calls
// for order, time and thread, and the log for its lines. The fixture holds the tunnel, store, log
// and timings that a test shares with the keeper, so a test sets script and timings first and then
// calls start(). What the keeper does on its way out can be checked once stop() has joined the
// thread.
Region regionNamed(std::string code) {
  Region r;
  r.RegionID = 42;
  r.RegionCode = std::move(code);
  return r;
}

class RelayKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state::Store::Open(dir_.text("state"), "Test Bridge");
    // A failure here skips the test body but not TearDown, which copes because no thread was
    // started and ctx_ already holds a context.
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    // Short enough for a quick test, long enough to tell the timers apart.
    timings_.needInterval = 40ms;
    // No test runs for an hour, so the health, stale and faster ticks stay out of the way until a
    // test shortens the one it is about.
    timings_.healthInterval = 1h;
    timings_.staleInterval = 1h;
    timings_.fasterInterval = 1h;
    timings_.idleClose = 150ms;
    timings_.addressPoll = 20ms;
    timings_.firstRetry = 20ms;
    timings_.maxRetry = 100ms;
  }
  // An ASSERT that fails leaves the body with the loop still running, and destroying a joinable
  // std::thread would end the whole test program.
  void TearDown() override { stop(); }

  // Adds a client under a fresh key, so phones stay distinct even with the same name. The pairing
  // time equals lastSeen, which keeps a phone made to look old consistent. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string addPhone(std::string name = "Phone", Time lastSeen = now(), std::vector<std::string> extra = {}) {
    state::Client client;
    client.publicKey = newPublicKeyText();
    client.extraKeys = std::move(extra);
    client.name = std::move(name);
    client.pairedAt = lastSeen;
    client.lastSeen = lastSeen;
    EXPECT_TRUE(store_->AddClient(client));
    return client.publicKey;
  }

  // Call it only while no keeper thread is running: assigning to a joinable std::thread terminates
  // the program.
  relay& start() {
    keeper_ = std::make_unique<relay>(tunnel_, store_, logs_.logger(), timings_);
    ctx_ = Context::background().withCancel();
    thread_ = std::thread([this] {
      // Written without a lock, so read it only after stop(): the join orders this write before
      // the read.
      keeperThread_ = std::this_thread::get_id();
      keeper_->run(ctx_);
    });
    return *keeper_;
  }
  // Cancels before joining, since the loop runs until its context ends. A second call, as when a
  // test stops the keeper and TearDown follows, does nothing more.
  void stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Declared first and so destroyed last, after the store that was opened inside it.
  state::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  FakeTunnel tunnel_;
  LogLines logs_;
  RelayTimings timings_;
  // Declared after the tunnel, store and log it works with, so it is destroyed before them.
  std::unique_ptr<relay> keeper_;
  Context ctx_ = Context::background().withCancel();
  std::thread thread_;
  std::thread::id keeperThread_;
};

TEST_F(RelayKeeper, TunnelIsUpExactlyWhileAPhoneIsPairedAndClosesWhenIdle) {
  // The 300ms below span about twelve of these ticks and eight of the faster ones, so an empty
  // call list shows that checks are skipped while the tunnel is down.
  timings_.healthInterval = 25ms;
  timings_.fasterInterval = 35ms;
  start();
  // Nobody to serve: no start, and the region checks have nothing to look at.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tunnel_.calls().empty());

  std::string key = addPhone();
  auto paired = Clock::now();
  // Start records its call before it sets the running flag, but under one lock, so a waiter woken
  // by the record already finds the flag set.
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  EXPECT_LT(Clock::now() - paired, 2s);
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.count("CheckRegion") > 0 && tunnel_.count("FasterRegion") > 0; }));

  // Taken before the removal: the keeper may see it (and start its idle wait) before
  // RemoveClient returns.
  auto unpaired = Clock::now();
  ASSERT_TRUE(store_->RemoveClient(key));
  ASSERT_TRUE(tunnel_.waitFor([&] { return !tunnel_.running(); }));
  EXPECT_GE(Clock::now() - unpaired, timings_.idleClose);
  EXPECT_TRUE(logs_.waitFor("msg=\"disconnected from the relay; no phones are paired\""));

  addPhone();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  stop();
  auto calls = tunnel_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().what, "Close") << "the bridge's end closes the tunnel";
  // The last Close has to come from the thread inside run(), not from the one that called stop().
  EXPECT_EQ(calls.back().thread, keeperThread_);
  EXPECT_EQ(tunnel_.actions(), (std::vector<std::string>{"Start", "Close", "Start", "Close"}));
}

TEST_F(RelayKeeper, AHoldStartsTheTunnelAtOnceAndOverlappingHoldsOnlyExtend) {
  timings_.needInterval = 1s;  // longer than the wake takes: only the hold's wake can start it in time
  // Long enough that a keeper thread slow to start (sanitizers, a loaded machine) still sees it.
  const auto hold = 1500ms;
  relay& keeper = start();
  EXPECT_FALSE(keeper.needed());
  auto held = Clock::now();
  keeper.holdUntil(Clock::now() + hold);
  keeper.holdUntil(Clock::now() + 100ms);  // shorter: the first end stays
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  EXPECT_LT(Clock::now() - held, timings_.needInterval);
  std::this_thread::sleep_until(held + 300ms);
  // At 300ms the 100ms hold is long over, so only the first hold can still keep the tunnel needed.
  EXPECT_TRUE(keeper.needed());

  auto address = keeper.waitForAddress(1s);
  ASSERT_TRUE(address) << address.error().text();
  EXPECT_EQ(*address, "vt1.fake");

  // Closed one idle window after the hold's end at the earliest, within two passes after that.
  ASSERT_TRUE(tunnel_.waitFor([&] { return !tunnel_.running(); }, 10s));
  // The region timers are an hour long here, so nothing is recorded after the Close and the last
  // call is the one wanted.
  auto closed = tunnel_.calls().back().at;
  EXPECT_FALSE(keeper.needed());
  // With these values the close must fall between 1630ms (1500 + 150 - 20) and 4150ms (1500 + 150
  // + 2000 + 500) after the hold was asked for.
  EXPECT_GE(closed - held, hold + timings_.idleClose - 20ms);
  EXPECT_LT(closed - held, hold + timings_.idleClose + 2 * timings_.needInterval + 500ms);
}

// A removal wakes the keeper, and the close comes when the idle time is up, not at the first
// tick after it: with ticks this far apart, either miss would put the close a tick later.
TEST_F(RelayKeeper, AnUnneededTunnelClosesOneIdleTimeAfterTheRemovalThatWokeTheKeeper) {
  timings_.needInterval = 3s;
  std::string key = addPhone();
  relay& keeper = start();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  std::function<void()> wake = keeper.waker();

  auto removed = Clock::now();
  ASSERT_TRUE(store_->RemoveClient(key));
  // Called after the removal, so that the pass it triggers finds the phone already gone.
  wake();
  ASSERT_TRUE(tunnel_.waitFor([&] { return !tunnel_.running(); }, 10s));
  auto closed = tunnel_.calls().back().at;
  EXPECT_GE(closed - removed, timings_.idleClose);
  EXPECT_LT(closed - removed, timings_.needInterval) << "closed on the need tick, not when the idle time was up";
}

TEST_F(RelayKeeper, AWakerOutlivesItsKeeper) {
  std::function<void()> wake = start().waker();
  stop();
  // The loop runs inside this object, so it may be destroyed only after stop() has joined the
  // thread.
  keeper_.reset();
  wake();  // nothing to wake: no effect, no fault
}

TEST_F(RelayKeeper, AnAddressCountsOnlyOnceTheRelayHasLoggedTheTunnelIn) {
  tunnel_.relayLogsIn = false;
  addPhone();
  relay& keeper = start();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  // The address is there although the login is refused, so what holds waitForAddress back must be
  // the relay state.
  ASSERT_EQ(tunnel_.Address(), "vt1.fake");
  auto refused = keeper.waitForAddress(200ms);
  ASSERT_FALSE(refused) << "an address the relay has not logged in reaches no phone";
  EXPECT_EQ(refused.error().text(), "couldn't reach a Velon relay; check this computer's internet connection");

  std::jthread login([&] {
    std::this_thread::sleep_for(100ms);
    // The keeper's side reads the script from other threads, so a change during the run needs the
    // tunnel's lock. It records no call and so wakes nobody.
    auto hold = tunnel_.lock();
    tunnel_.relayLogsIn = true;
  });
  auto address = keeper.waitForAddress(5s);
  ASSERT_TRUE(address) << address.error().text();
  EXPECT_EQ(*address, "vt1.fake");
}

TEST_F(RelayKeeper, WaitForAddressGivesUpAfterItsTimeout) {
  relay& keeper = start();
  auto started = Clock::now();
  // No phone is paired and no hold is set, so no address turns up and the wait runs its full
  // 200ms. The upper bound is 520ms: the timeout, one 20ms poll and 300ms of slack.
  auto address = keeper.waitForAddress(200ms);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().text(), "couldn't reach a Velon relay; check this computer's internet connection");
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 200ms + timings_.addressPoll + 300ms);
}

TEST_F(RelayKeeper, WaitForAddressEndsWithItsContext) {
  relay& keeper = start();
  Context asked = Context::background().withCancel();
  std::jthread giveUp([&] {
    std::this_thread::sleep_for(100ms);
    asked.cancel();
  });
  auto started = Clock::now();
  auto address = keeper.waitForAddress(10s, asked);
  ASSERT_FALSE(address);
  // A cancelled wait gives the same error text as one that timed out.
  EXPECT_EQ(address.error().text(), "couldn't reach a Velon relay; check this computer's internet connection");
  EXPECT_LT(Clock::now() - started, 2s) << "the wait must not run to its timeout";
}

TEST_F(RelayKeeper, RegionHealthMovesOnlyAfterTwoFailuresInARow) {
  timings_.healthInterval = 30ms;
  struct Case {
    std::string name;
    std::deque<tunnel::RegionHealth> script;
    int checks;  // run this many checks
    bool moves;
    std::string logged;
    std::size_t warnings;
  };
  using enum tunnel::RegionHealth;
  for (const auto& c : std::vector<Case>{
           {"a pass in between starts the count again", {RegionUnreachable, RegionHealthy, RegionUnreachable, RegionHealthy}, 4,
            false, "", 2},
           {"an undetermined check in between does not", {RegionUnreachable, RegionUndetermined, RegionUnreachable}, 3, true,
            "msg=\"the relay is still down; moving to the nearest working one\"", 1},
           {"a removed region moves at once", {RegionRemoved}, 1, true,
            "msg=\"the relay region was removed; moving to the nearest one\"", 0},
       }) {
    SCOPED_TRACE(c.name);
    FakeTunnel tunnel;
    tunnel.health = c.script;
    LogLines logs;
    addPhone();
    relay keeper(tunnel, store_, logs.logger(), timings_);
    Context ctx = Context::background().withCancel();
    std::thread loop([&] { keeper.run(ctx); });
    // A check is recorded before its answer is returned, so only the following check shows that
    // the keeper has acted on the last scripted one. Once the script is used up the tunnel answers
    // healthy, so the extra check changes nothing.
    ASSERT_TRUE(tunnel.waitFor([&] { return tunnel.count("CheckRegion") >= c.checks + 1; }));
    ctx.cancel();
    loop.join();
    std::vector<std::string> want = {"Start"};
    // The region is changed between Close and Start, so the new start already uses the new choice.
    // The Close added after it comes from the end of the context.
    if (c.moves) want.insert(want.end(), {"Close", "Unpin", "Start"});
    want.push_back("Close");
    EXPECT_EQ(tunnel.actions(), want);
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.matching(c.logged).size(), 1u);
    }
    EXPECT_EQ(logs.matching("msg=\"the relay isn't answering; checking again shortly\"").size(), c.warnings);
  }
}

TEST_F(RelayKeeper, AFasterRegionIsPinnedAndTheTunnelRestartsThere) {
  timings_.fasterInterval = 50ms;
  // The tunnel hands this region out once and then reports none, so later ticks cause no second
  // move.
  tunnel_.faster = regionNamed("fast");
  addPhone();
  start();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.count("Start") == 2; }));
  EXPECT_EQ(tunnel_.actions(), (std::vector<std::string>{"Start", "Close", "Pin fast", "Start"}));
}

TEST_F(RelayKeeper, ARegionThatCannotBeChangedIsLoggedAndTheTunnelStillRestarts) {
  timings_.healthInterval = 30ms;
  tunnel_.health = {tunnel::RegionRemoved};
  // Unpin returns this same result, and Unpin is what a removed region leads to.
  tunnel_.pinResult = fail("replace state: disk full");
  addPhone();
  start();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.count("Start") == 2; }));
  // Read without waiting, so the test relies on the warning being logged before the second Start.
  EXPECT_EQ(logs_.matching("level=WARN msg=\"couldn't change the relay region\" error=\"replace state: disk full\"").size(), 1u);
}

TEST_F(RelayKeeper, PhonesUnseenForAYearAreForgottenAtStartAndOnTheHourlyTick) {
  timings_.staleInterval = 100ms;
  auto year = std::chrono::hours(8760);
  std::string extra = newPublicKeyText();
  // 366 days unseen, one day past the mark, while Recent at 364 days stays. The extra key must be
  // cut off as well as the main one.
  std::string old = addPhone("Old", now() - year - 24h, {extra});
  std::string recent = addPhone("Recent", now() - year + 24h);
  start();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  // Forgotten, and cut off, before the tunnel is started.
  EXPECT_EQ(tunnel_.actions(), (std::vector<std::string>{"Disconnect " + old, "Disconnect " + extra, "Start"}));
  EXPECT_FALSE(store_->HasClient(old));
  EXPECT_TRUE(store_->HasClient(recent));
  EXPECT_EQ(logs_.matching("msg=\"removed a phone that hasn't been seen for a year\" name=Old").size(), 1u);

  // One that passes the mark while the bridge runs goes at the next tick.
  std::string edge = addPhone("Edge", now() - year + 300ms);
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.count("Disconnect " + edge) == 1; }));
  // Checked right after the Disconnect is seen, so the phone must leave the store before its
  // connection is cut.
  EXPECT_FALSE(store_->HasClient(edge));
  EXPECT_TRUE(store_->HasClient(recent));
  // This log line may come after the Disconnect, hence the wait.
  EXPECT_TRUE(logs_.waitFor("msg=\"removed a phone that hasn't been seen for a year\" name=Edge"));
  EXPECT_TRUE(tunnel_.running());
}

TEST_F(RelayKeeper, StartRetriesWithGrowingWaitsUpToTheCap) {
  // Six failures and then a success make seven starts with six waits between them. The wait
  // doubles from 20ms to 40 and 80, and the next step, 160, is cut to the 100ms cap.
  tunnel_.failStarts = 6;
  addPhone();
  start();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); }));
  auto retries = logs_.matching("level=WARN msg=\"tunnel failed to start; retrying\" error=\"relay unreachable\"");
  std::vector<std::string> waits;
  // Takes the rest of the line, so retryIn has to stay its last field.
  for (const auto& line : retries) waits.push_back(line.substr(line.find("retryIn=")));
  EXPECT_EQ(waits, (std::vector<std::string>{"retryIn=20ms", "retryIn=40ms", "retryIn=80ms", "retryIn=100ms",
                                             "retryIn=100ms", "retryIn=100ms"}));
  std::vector<Clock::time_point> starts;
  for (const auto& call : tunnel_.calls()) {
    if (call.what == "Start") starts.push_back(call.at);
  }
  ASSERT_EQ(starts.size(), 7u);
  const std::chrono::milliseconds want[] = {20ms, 40ms, 80ms, 100ms, 100ms, 100ms};
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    EXPECT_GE(starts[i + 1] - starts[i], want[i] - 2ms) << i;  // Windows timers may end a little early
  }
  EXPECT_TRUE(tunnel_.running());
}

TEST_F(RelayKeeper, TheEndOfTheContextEndsTheRetries) {
  tunnel_.failStarts = 1'000'000;
  timings_.firstRetry = 10s;
  addPhone();
  start();
  // Seeing the first attempt is enough: the script never runs out of failures, so the keeper can
  // only be retrying when stop() comes.
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.count("Start") == 1; }));
  auto stopping = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - stopping, 2s);
  EXPECT_EQ(tunnel_.actions(), std::vector<std::string>{"Start"}) << "nothing started, nothing to close";
}

}  // namespace
}  // namespace velon::cli

namespace velon::cli {
namespace {

TEST_F(RelayKeeper, AFailedStartIsTriedAgainAtOnceWhenTheNetworkChanges) {
  tunnel_.failStarts = 1;
  timings_.firstRetry = 1h;
  addPhone();
  relay& keeper = start();
  // The call is recorded inside Start, before it fails, so retryNow() may arrive before the keeper
  // has begun to wait. Such an early call must still count.
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.count("Start") == 1; }));
  keeper.retryNow();
  ASSERT_TRUE(tunnel_.waitFor([&] { return tunnel_.running(); })) << "the hour-long wait was not cut short";
  EXPECT_EQ(tunnel_.count("Start"), 2);
}

}  // namespace
}  // namespace velon::cli
