/*
 * Checks the strings with which the tray starts programs elevated: arguments, quoting, encoded
 * PowerShell scripts, exit messages and the path of the companion. Two length limits meet here.
 * elevatedScriptParameters accepts a command line of up to kMaxCommandLine characters, while
 * checkElevatedCommandLine applies the much lower kMaxElevatedCommandLine, so parameters that pass
 * the first can fail the second. Both limits are probed to the character, counting the program,
 * the parameters and three characters around and between them.
 */
#include "logic/elevated_commands.h"

#include <string>

#include "logic/health_scripts.h"

#include <gtest/gtest.h>

namespace velon::tray {
namespace {

TEST(ElevatedCommands, FeatureSwitches) {
  EXPECT_EQ(setFeatureParameters("power.sleep", false), "config set power.sleep off");
  EXPECT_EQ(setFeatureParameters("remote-bridge", true), "config set remote-bridge on");
}

TEST(ElevatedCommands, AccountAndPathsAreQuotedAsOneArgumentEach) {
  struct Case { std::string_view in, quoted; };
  // Backslashes are doubled only in front of a quote or at the end. In x\" the single backslash
  // becomes two and the quote gets one of its own, giving three before it.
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
}

TEST(ElevatedCommands, EncodedCommandIsUtf16LittleEndianInBase64) {
  struct Case {
    std::string_view script, encoded;
  };
  // One, two and three letters make 2, 4 and 6 bytes of UTF-16, so the padding runs through one,
  // two and no equals signs.
  const Case cases[] = {
      // PowerShell's own example of the form.
      {"dir \"c:\\program files\" ", "ZABpAHIAIAAiAGMAOgBcAHAAcgBvAGcAcgBhAG0AIABmAGkAbABlAHMAIgAgAA=="},
      {"Caf\u00e9 \U0001F511", "QwBhAGYA6QAgAD3YEd0="},  // a surrogate pair for the key
      {"a", "YQA="},
      {"ab", "YQBiAA=="},
      {"abc", "YQBiAGMA"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encodedCommand(c.script), c.encoded) << c.script;
}

TEST(ElevatedCommands, TheScriptTravelsOnTheCommandLineWhileItFits) {
  const std::string powerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  auto parameters = elevatedScriptParameters(powerShell, "Write-Output 'ok'");
  ASSERT_TRUE(parameters) << parameters.error().text();
  EXPECT_EQ(*parameters, "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
                             encodedCommand("Write-Output 'ok'"));
  EXPECT_TRUE(elevatedScriptParameters(powerShell, configureScript("velon-progress-0011223344556677")));

  // Exactly the longest command line Windows starts, and one character more.
  std::string script(12000, 'a');
  // The 3 stands for the quotes around the program and the space after it. 12000 letters encode to
  // 32000 characters and the switches before them take 67, so with the limit of 32766 the
  // program's path has 32766 - 3 - 32067 = 696 characters left.
  std::size_t room = kMaxCommandLine - 3 - elevatedScriptParameters("", script).value().size();
  EXPECT_TRUE(elevatedScriptParameters(std::string(room, 'p'), script));
  auto over = elevatedScriptParameters(std::string(room + 1, 'p'), script);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "the script is too long to give PowerShell on its command line (32767 characters, at most 32766)");
}

// Wine's ShellExecuteEx starts any length, so the limit of the Windows shell is checked on
// what the tray hands it: the command line it would build from the program and parameters.
TEST(ElevatedCommands, AutoConfigureStaysFarBelowWhatTheShellStartsElevated) {
  const std::string companion = "C:\\Program Files\\Velon Companion\\velon-companion.exe";
  std::string parameters = configureWakeOnLanParameters("velon-progress-0011223344556677");
  EXPECT_EQ(parameters, "configure-wake-on-lan --progress-pipe velon-progress-0011223344556677");
  std::size_t length = companion.size() + 3 + parameters.size();
  // 52 characters for the program, 69 for the parameters and the 3 make 124, against 2048 / 8 =
  // 256.
  EXPECT_LT(length, kMaxElevatedCommandLine / 8) << "well under the limit, even from a deep program folder";
  EXPECT_TRUE(checkElevatedCommandLine(companion, parameters));
  // The script itself would not have fitted.
  auto inline_ = elevatedScriptParameters("powershell.exe", configureScript("velon-progress-0011223344556677"));
  ASSERT_TRUE(inline_);
  EXPECT_FALSE(checkElevatedCommandLine("powershell.exe", *inline_));

  // The shell's limit, to the character.
  std::string file(1000, 'f');
  // 1000 + 3 + 1044 = 2047 characters pass and one more fails: this limit is the first length
  // refused, whereas kMaxCommandLine is the last one allowed.
  EXPECT_TRUE(checkElevatedCommandLine(file, std::string(kMaxElevatedCommandLine - 1004, 'p')));
  auto over = checkElevatedCommandLine(file, std::string(kMaxElevatedCommandLine - 1003, 'p'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "the command line is too long for Windows to start elevated (2048 characters, fewer than 2048 needed)");
}

TEST(ElevatedCommands, ExitCodesNameTheProgram) {
  EXPECT_EQ(exitCodeMessage("C:\\Program Files\\Velon Companion\\velon-companion.exe", 1),
            "velon-companion.exe exited with 1");
  // The code is printed as an unsigned number; as a signed one it would read -1073741510.
  EXPECT_EQ(exitCodeMessage("powershell.exe", 0xC000013Au), "powershell.exe exited with 3221225786");
}

TEST(ElevatedCommands, CompanionBesideTheTrayOrUnderProgramFiles) {
  EXPECT_EQ(companionExecutable("C:\\Program Files\\Velon Companion\\velon-companion-tray.exe", "D:\\Apps"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe");
  // Without a known tray path the folder in the second argument decides; with one, as above, that
  // folder is ignored. A trailing backslash on the folder must not be doubled.
  EXPECT_EQ(companionExecutable(std::nullopt, "C:\\Program Files"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe");
  EXPECT_EQ(companionExecutable(std::nullopt, "C:\\Program Files\\"),
            "C:\\Program Files\\Velon Companion\\velon-companion.exe");
}

}  // namespace
}  // namespace velon::tray
