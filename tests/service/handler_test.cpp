/*
 * Runs a service Handler on a second thread, sends it control requests from the test's thread and
 * compares the statuses it reports, and its exit, with the expected ones. Dispatcher joins the two
 * sides: requests go in through ControlRequests, and reports come back into a vector guarded by a
 * mutex. Tests that send controls first wait until the run has begun, mostly by waiting for the
 * second report, which is the running one. They take the exit before comparing the full list of
 * reports, because only then can no more be added.
 */
#include "service/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velon::service {
namespace {

using namespace std::chrono_literals;

// The second value is the set of controls accepted, so with 0 the service takes no stop or power
// event in this state.
constexpr ServiceStatus kStartPending{ServiceState::StartPending, 0};
// What the service manager is told it may send: stop, shutdown and power events (0x40, so that
// a computer waking from sleep is heard of; Wine sends none, so the flags are what is tested).
constexpr ServiceStatus kRunning{ServiceState::Running, 0x1 | 0x4 | 0x40};
constexpr ServiceStatus kStopPending{ServiceState::StopPending, 0};

// Runs Execute on its own thread as the dispatcher would, recording what it reports.
class Dispatcher {
 public:
  explicit Dispatcher(RunFunc run, std::function<void(PowerChange)> onPower = {})
      : handler_(std::move(run), std::move(onPower)) {
    // The async policy forces a thread of its own. A deferred call would not begin until exit(),
    // and waitForReports would wait in vain.
    exit_ = std::async(std::launch::async, [this] {
      return handler_.Execute({"VelonCompanion"}, requests_, [this](ServiceStatus s) {
        std::lock_guard lock(mu_);
        reports_.push_back(s);
      });
    });
  }
  void send(std::uint32_t control, std::uint32_t eventType = 0) {
    // The latest report goes along as the current status, or a default one before the first. The
    // lock ends before the send, so a report made meanwhile is not held up by it.
    ServiceStatus current;
    {
      std::lock_guard lock(mu_);
      current = reports_.empty() ? ServiceStatus{} : reports_.back();
    }
    requests_.send({control, current, eventType});
  }
  std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits until count reports were made.
  bool waitForReports(std::size_t count) {
    // 500 rounds of 10 ms give up after about five seconds, so a report that never comes fails the
    // test instead of hanging it here.
    for (int i = 0; i < 500; ++i) {
      if (reports().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool finished() { return exit_.wait_for(0s) == std::future_status::ready; }
  // Blocks until Execute returns. It takes the future's value, so call it once, and call
  // finished() only before it.
  ServiceExit exit() { return exit_.get(); }

 private:
  Handler handler_;
  ControlRequests requests_;
  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // still uses the handler, the requests, the mutex and the reports.
  std::future<ServiceExit> exit_;
};

// Waits for its context, then returns the result it was given.
RunFunc untilStopped(Status result) {
  // The result is captured by copy, because the returned function outlives this call.
  return [result](const Context& ctx) {
    ctx.wait();
    return result;
  };
}

TEST(ServiceHandler, StopAndShutdownCancelTheRunAndEndInAnOrderlyStop) {
  struct Case {
    const char* name;
    std::uint32_t control;
    Status runResult;
    ServiceExit exit;
  };
  const Case cases[] = {
      {"stop", kControlStop, {}, {false, 0}},
      {"shutdown", kControlShutdown, {}, {false, 0}},
      {"stop, bridge fails while stopping", kControlStop, fail("listener broke"), {true, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d(untilStopped(c.runResult));
    ASSERT_TRUE(d.waitForReports(2));
    d.send(c.control);
    EXPECT_EQ(d.exit(), c.exit);
    EXPECT_EQ(d.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
  }
}

TEST(ServiceHandler, ABridgeThatEndsByItselfEndsTheService) {
  struct Case {
    const char* name;
    Status result;
    ServiceExit exit;
  };
  const Case cases[] = {
      {"error", fail("cannot open state"), {true, 1}},
      {"no error", {}, {false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d([&](const Context&) { return c.result; });
    EXPECT_EQ(d.exit(), c.exit);
    // No stop was requested, so no stop-pending status comes before the exit.
    EXPECT_EQ(d.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning}));
  }
}

TEST(ServiceHandler, InterrogateReportsTheCurrentStatusAndOtherControlsAreIgnored) {
  std::atomic<bool> cancelled{false};
  Dispatcher d([&](const Context& ctx) {
    ctx.wait();
    cancelled = true;
    return Status{};
  });
  ASSERT_TRUE(d.waitForReports(2));
  d.send(kControlInterrogate);
  ASSERT_TRUE(d.waitForReports(3));
  d.send(2);    // pause
  d.send(3);    // continue
  d.send(128);  // a user-defined control
  // Sent after the three ignored controls: with requests taken in order, its answer shows that
  // they have been dealt with, without a sleep.
  d.send(kControlInterrogate);
  ASSERT_TRUE(d.waitForReports(4));
  EXPECT_FALSE(cancelled.load());
  EXPECT_FALSE(d.finished());
  d.send(kControlStop);
  EXPECT_EQ(d.exit(), (ServiceExit{false, 0}));
  // Of the three running reports the first is from the start and the other two answer the
  // interrogations.
  EXPECT_EQ(d.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kRunning, kStopPending}));
}

TEST(ServiceHandler, PowerEventsReachTheBridgeWithoutStoppingIt) {
  std::mutex mu;
  std::vector<PowerChange> heard;
  Dispatcher d(untilStopped({}), [&](PowerChange change) {
    std::lock_guard lock(mu);
    heard.push_back(change);
  });
  ASSERT_TRUE(d.waitForReports(2));
  d.send(kControlPowerEvent, 0x4);   // PBT_APMSUSPEND
  d.send(kControlPowerEvent, 0x12);  // PBT_APMRESUMEAUTOMATIC
  // A wake can bring both resume events, and each is passed on, so the receiver has to bear
  // hearing Resumed twice.
  d.send(kControlPowerEvent, 0x7);   // PBT_APMRESUMESUSPEND
  d.send(kControlPowerEvent, 0xA);   // PBT_APMPOWERSTATUSCHANGE: nothing to do
  d.send(kControlInterrogate);
  ASSERT_TRUE(d.waitForReports(3));
  EXPECT_FALSE(d.finished());
  d.send(kControlStop);
  EXPECT_EQ(d.exit(), (ServiceExit{false, 0}));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<PowerChange>{PowerChange::Suspending, PowerChange::Resumed, PowerChange::Resumed}));
}

TEST(ServiceHandler, AStopWhileTheBridgeStartsWaitsForItToReturn) {
  std::promise<void> startupDone;
  auto startup = startupDone.get_future().share();
  std::atomic<bool> returned{false};
  Dispatcher d([&](const Context& ctx) {
    startup.wait();  // still starting: not yet looking at its context
    ctx.wait();
    returned = true;
    return Status{};
  });
  ASSERT_TRUE(d.waitForReports(2));
  d.send(kControlStop);
  ASSERT_TRUE(d.waitForReports(3));
  // The pending stop is reported at once, while the run is still held up in its startup.
  EXPECT_EQ(d.reports().back(), kStopPending);
  // Gives a handler that does not wait for the run time to return, so that the next check would
  // catch it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(d.finished()) << "stopped before the bridge wound down";
  startupDone.set_value();
  EXPECT_EQ(d.exit(), (ServiceExit{false, 0}));
  EXPECT_TRUE(returned.load());
}

TEST(ServiceHandler, TheRunContextIsTheServicesOwn) {
  // Only a stop or shutdown request ends it: nothing from outside the dispatcher reaches it.
  std::promise<Context> given;
  Dispatcher d([&](const Context& ctx) {
    // The copy handed out shares its cancellation with the run's context, which is why done()
    // turns true on it after the stop.
    given.set_value(ctx);
    ctx.wait();
    return Status{};
  });
  Context ctx = given.get_future().get();
  EXPECT_FALSE(ctx.done());
  d.send(kControlStop);
  EXPECT_EQ(d.exit(), (ServiceExit{false, 0}));
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace velon::service
