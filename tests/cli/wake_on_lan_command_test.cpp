// configure-wake-on-lan, the elevated half of the tray's Auto Configure. Wine has no
// PowerShell and no elevation, so what the command hands to Windows is checked: the program
// it starts, by its full path, and the script inside its arguments.

#include "apps/velon-companion/wake_on_lan_command.h"

#include <gtest/gtest.h>

#include "logic/elevated_commands.h"
#include "logic/health_scripts.h"

namespace velon::cli {
namespace {

// Handed to the command through its settings and compared with what it starts; the fake run only
// records the path, so no such program has to exist here.
constexpr char kPowerShell[] = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// One call of the fake run: the program and arguments the command passed to it.
struct Started {
  std::string program;
  std::vector<std::string> args;
};

// Builds settings whose fakes report the given elevation and exit code. The run fake keeps a
// reference to the caller's vector, so that vector must outlive the returned settings.
WakeOnLanSettings settings(std::vector<Started>& started, bool admin = true, int exitCode = 0) {
  WakeOnLanSettings s;
  s.isAdministrator = [admin]() -> Result<bool> { return admin; };
  s.run = [&started, exitCode](const std::string& program, const std::vector<std::string>& args) -> Result<int> {
    // Recorded before the exit code is returned, so a run that fails still counts as started.
    started.push_back({program, args});
    return exitCode;
  };
  s.powerShell = kPowerShell;
  return s;
}

TEST(ConfigureWakeOnLan, RunsTheScriptItCarriesWithTheTraysPipe) {
  std::vector<Started> started;
  auto ran = runConfigureWakeOnLan({"--progress-pipe", "velon-progress-00aa11bb"}, settings(started));
  ASSERT_TRUE(ran) << ran.error().text();
  // Must stop the test on failure, since the lines below index the first element.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, kPowerShell);
  EXPECT_EQ(started[0].args, tray::encodedScriptArguments(tray::configureScript("velon-progress-00aa11bb")));
  // Started by CreateProcess, whose limit it keeps; the shell never sees it.
  EXPECT_TRUE(tray::elevatedScriptParameters(kPowerShell, tray::configureScript("velon-progress-00aa11bb")));
}

TEST(ConfigureWakeOnLan, RefusesWhatTheTrayWouldNeverAsk) {
  struct Case {
    std::vector<std::string> args;
    bool admin;
    int exitCode;
    std::string error;
  };
  const std::string usage = "usage: velon-companion configure-wake-on-lan --progress-pipe NAME";
  const Case cases[] = {
      {{}, true, 0, usage},
      {{"--progress-pipe"}, true, 0, usage},
      {{"--pipe", "velon-progress-1"}, true, 0, usage},
      {{"--progress-pipe", "x'; Remove-Item C:\\ -Recurse; '"}, true, 0,
       "the progress pipe's name \"x'; Remove-Item C:\\\\ -Recurse; '\" is not one the tray makes"},
      {{"--progress-pipe", "..\\..\\pipe\\other"}, true, 0,
       "the progress pipe's name \"..\\\\..\\\\pipe\\\\other\" is not one the tray makes"},
      {{"--progress-pipe", "velon-progress-1"}, false, 0,
       "configuring Wake on LAN needs administrator rights; run it from an Administrator terminal"},
      {{"--progress-pipe", "velon-progress-1"}, true, 1, "PowerShell exited with 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<Started> started;
    auto ran = runConfigureWakeOnLan(c.args, settings(started, c.admin, c.exitCode));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), c.error);
    // Only the row with exit code 1 reaches PowerShell; each other row must be refused before
    // anything is started.
    EXPECT_EQ(started.size(), c.exitCode != 0 ? 1u : 0u);
  }
}

TEST(ConfigureWakeOnLan, ElsewhereThanWindowsItSaysSo) {
  // The arguments are ones the command accepts with full settings, so the error comes from the
  // default settings and not from the usage check.
  auto ran = runConfigureWakeOnLan({"--progress-pipe", "velon-progress-1"}, WakeOnLanSettings{});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "configuring Wake on LAN is only available on Windows");
}

}  // namespace
}  // namespace velon::cli
