#include "base/signals.h"

#include <gtest/gtest.h>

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
