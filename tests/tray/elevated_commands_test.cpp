#include "logic/elevated_commands.h"

#include <gtest/gtest.h>

namespace velon::tray {
namespace {

TEST(ElevatedCommands, FeatureSwitches) {
  EXPECT_EQ(setFeatureParameters("power.sleep", false), "config set power.sleep off");
  EXPECT_EQ(setFeatureParameters("remote-bridge", true), "config set remote-bridge on");
}

TEST(ElevatedCommands, AccountAndPathsAreQuotedAsOneArgumentEach) {
  struct Case { std::string_view in, quoted; };
  const Case cases[] = {
      {"DESKTOP-7\\alice", "\"DESKTOP-7\\alice\""},  // a backslash inside stays single
      {"CORP\\Ann Lee", "\"CORP\\Ann Lee\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},                         // a quote cannot end the argument
      {"x\\\"", "\"x\\\\\\\"\""},
      {"C:\\Temp\\", "\"C:\\Temp\\\\\""},             // a final backslash must not escape the quote
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.in), c.quoted) << c.in;

  EXPECT_EQ(startCompanionParameters("DESKTOP-7\\alice"), "service install --user \"DESKTOP-7\\alice\"");
  EXPECT_EQ(configureParameters("C:\\Users\\Al\\AppData\\Local\\Temp\\velon-123.ps1",
                                progressPathFor("C:\\Users\\Al\\AppData\\Local\\Temp\\velon-123.ps1")),
            "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File "
            "\"C:\\Users\\Al\\AppData\\Local\\Temp\\velon-123.ps1\" "
            "\"C:\\Users\\Al\\AppData\\Local\\Temp\\velon-123.ps1.progress\"");
}

TEST(ElevatedCommands, ExitCodesNameTheProgram) {
  EXPECT_EQ(exitCodeMessage("C:\\Program Files\\Velon Companion\\velon-companion.exe", 1),
            "velon-companion.exe exited with 1");
  EXPECT_EQ(exitCodeMessage("powershell.exe", 0xC000013Au), "powershell.exe exited with 3221225786");
}

TEST(ElevatedCommands, CompanionBesideTheTrayOrUnderProgramFiles) {
  EXPECT_EQ(companionExecutable("C:\\Program Files\\Velon Companion\\velon-companion-tray.exe", "D:\\Apps"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe");
  EXPECT_EQ(companionExecutable(std::nullopt, "C:\\Program Files"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe");
  EXPECT_EQ(companionExecutable(std::nullopt, "C:\\Program Files\\"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe");
}

}  // namespace
}  // namespace velon::tray
