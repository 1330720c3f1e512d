#include "base/signals.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <thread>

#include "base/signals_windows.h"
#endif

#ifndef _WIN32

#include <signal.h>

namespace velon {
namespace {

using namespace std::chrono_literals;

TEST(SignalCancellation, TermCancelsThenTheEarlierHandlingReturns) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before{};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before), 0);
  {
    auto ctx = Context::background().withCancel();
    SignalCancellation cancellation(ctx);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(ctx.waitFor(5s));
  }
  // An ignored SIGTERM, as a parent may hand it down, is ignored again afterwards.
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace velon

#endif

#ifdef _WIN32

namespace velon {
namespace {

using namespace std::chrono_literals;

// The handler is called as the system would call it on its own thread: logoff, close and
// shutdown keep it waiting until the program has finished.
TEST(SignalCancellation, LogoffEndsAConsoleRunButNotAService) {
  struct Case {
    const char* name;
    bool service;
    DWORD event;
    bool cancels;
  };
  const Case cases[] = {
      {"console, logoff", false, CTRL_LOGOFF_EVENT, true},
      {"console, Ctrl+C", false, CTRL_C_EVENT, true},
      {"service, logoff", true, CTRL_LOGOFF_EVENT, false},
      {"service, Ctrl+Break", true, CTRL_BREAK_EVENT, true},
      {"service, shutdown", true, CTRL_SHUTDOWN_EVENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ignoreLogoffEvents(c.service);
    auto ctx = Context::background().withCancel();
    BOOL handled = FALSE;
    std::thread system;
    {
      SignalCancellation cancellation(ctx);
      system = std::thread([&] { handled = onConsoleEvent(c.event); });
      EXPECT_EQ(ctx.waitFor(c.cancels ? 5s : 200ms), c.cancels);
    }
    system.join();
    // Handled either way: the default handler would end the process.
    EXPECT_TRUE(handled);
    EXPECT_EQ(ctx.done(), c.cancels);
  }
  ignoreLogoffEvents(false);
}

}  // namespace
}  // namespace velon

#endif
