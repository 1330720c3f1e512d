/*
 * Pins how one argument is quoted for a Windows command line, and how program and arguments are
 * joined with single spaces.
 */
#include "platform/windows/command_line.h"

#include <gtest/gtest.h>

namespace velon::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheSplitterWouldBreak) {
  EXPECT_EQ(quoteWindowsArgument(L"/s"), L"/s");
  EXPECT_EQ(quoteWindowsArgument(L"u:0:0"), L"u:0:0");
  EXPECT_EQ(quoteWindowsArgument(L""), L"\"\"");
  EXPECT_EQ(quoteWindowsArgument(L"a b"), L"\"a b\"");
  EXPECT_EQ(quoteWindowsArgument(L"say \"hi\""), L"\"say \\\"hi\\\"\"");
  // Backslashes double only where a quote follows, here the closing one.
  EXPECT_EQ(quoteWindowsArgument(L"C:\\dir with space\\"), L"\"C:\\dir with space\\\\\"");
  EXPECT_EQ(quoteWindowsArgument(L"a\\\\b"), L"a\\\\b");
  EXPECT_EQ(windowsCommandLine(L"shutdown", {L"/r", L"/f", L"/t", L"0", L"/d", L"u:0:0"}),
            L"shutdown /r /f /t 0 /d u:0:0");
}

}  // namespace
}  // namespace velon::platform
