/*
 * Runs the config command in process through runConfig and checks the text it prints, the error it
 * returns and what ends up in settings.json. The fixture supplies a fresh temporary state folder,
 * options pointing at it and one output buffer. Tests list the switches with no arguments or
 * change them with set, then read the file back through state::LoadSettings or a second listing. A
 * Machine supplies the service manager that set may ask for a restart.
 */
#include "apps/velon-companion/config_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "service/fake_platform.h"
#include "state/settings.h"
#include "state/support.h"

namespace velon::cli {
namespace {

using state::testing::readText;
using state::testing::ScopedEnv;
using state::testing::ScopedSystemDirectory;
using state::testing::TempDir;

// The listing for a folder without settings.json. Names are padded to 16 columns, so
// power.shutdown (14 characters) is followed by two spaces and network-scan (12) by four.
const std::string kDefaults =
    "network-scan    on\n"
    "power.shutdown  on\n"
    "power.restart   on\n"
    "power.sleep     on\n"
    "power.lock      on\n"
    "remote-bridge   off\n";

class ConfigCommand : public ::testing::Test {
 protected:
  // Has to be undefined here: a value inherited from the environment would override the saved
  // switches and change the listings.
  ScopedEnv noFeatures{"VELON_COMPANION_FEATURES", std::nullopt};
  TempDir root;
  std::string dir = root.text("state");
  std::ostringstream out;
  options opts;

  void SetUp() override {
    std::filesystem::create_directories(pathFromUtf8(dir));
    opts.configDir = dir;
  }
  Status config(std::vector<std::string> args, const service::Manager& manager) {
    // Drops the previous command's text, so a check sees only what the latest run printed and an
    // empty buffer proves that a refusal printed nothing.
    out.str("");
    return runConfig(opts, args, out, manager);
  }
  // Looks only at whether the file exists, so it tells something just where no earlier set in the
  // same folder has succeeded.
  bool saved() const { return std::filesystem::exists(pathFromUtf8(dir) / "settings.json"); }
};

#ifdef _WIN32
using Machine = service::testing::WindowsMachine;
#else
using Machine = service::testing::LinuxMachine;
#endif

TEST_F(ConfigCommand, ShowsSixLines) {
  Machine m;
  ASSERT_OK(config({}, m.manager()));
  EXPECT_EQ(out.str(), kDefaults);
  EXPECT_FALSE(saved());
}

// The group name power stands for the four power switches. Here it turns them off and the later
// power.lock pair turns one back on, giving off, off, off, on; network-scan isn't named and keeps
// its default.
TEST_F(ConfigCommand, SetSavesEveryPairAndAsksForARestart) {
  Machine m;
  ASSERT_OK(config({"set", "power", "off", "power.lock", "on", "remote-bridge", "on"}, m.manager()));
  EXPECT_EQ(out.str(), "Saved. Restart Velon Companion for the change to take effect.\n");
  ASSERT_OK(config({}, m.manager()));
  EXPECT_EQ(out.str(),
            "network-scan    on\n"
            "power.shutdown  off\n"
            "power.restart   off\n"
            "power.sleep     off\n"
            "power.lock      on\n"
            "remote-bridge   on\n");
  ASSERT_OK(config({"set", "power", "on"}, m.manager()));
  auto settings = state::LoadSettings(dir);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->power, (state::PowerSettings{true, true, true, true}));
}

// The variable replaces the file while it is defined; a change made meanwhile goes to the
// file's own switches, not to a copy of the variable's.
TEST_F(ConfigCommand, SetUnderTheFeaturesVariableChangesTheSavedSwitchesAndSaysTheVariableWins) {
  Machine m;
  ASSERT_OK(config({"set", "remote-bridge", "on", "power.lock", "off"}, m.manager()));
  {
    // Only network-scan is named in the variable, so the listing below shows power.shutdown off
    // although the file has it on.
    ScopedEnv features{"VELON_COMPANION_FEATURES", "network-scan"};
    ASSERT_OK(config({"set", "power.sleep", "off"}, m.manager()));
    EXPECT_EQ(out.str(),
              "Saved. Restart Velon Companion for the change to take effect.\n"
              "VELON_COMPANION_FEATURES is set, so it overrides the saved features while it is set.\n");
    ASSERT_OK(config({}, m.manager()));
    EXPECT_EQ(out.str(),
              "network-scan    on\n"
              "power.shutdown  off\n"
              "power.restart   off\n"
              "power.sleep     off\n"
              "power.lock      off\n"
              "remote-bridge   off\n")
        << "the listing shows what this environment runs with";
  }
  auto saved = state::LoadSettings(dir);
  ASSERT_TRUE(saved) << saved.error().text();
  // Starts from the defaults and adds the changes of both commands. Had the variable's view been
  // saved, the remote bridge and shutdown would be off here.
  state::Settings want;
  want.remoteBridge = true;
  want.power.lock = false;
  want.power.sleep = false;
  EXPECT_EQ(*saved, want);
}

TEST_F(ConfigCommand, SetOnAComputerWhereTheBridgeNeverRanCreatesTheStateFolder) {
  // Moves both the option and the fixture's path. Neither never-ran nor state exists, so set has
  // to create two levels of folders.
  opts.configDir = dir = root.text("never-ran/state");
  Machine m;
  ASSERT_OK(config({"set", "remote-bridge", "on"}, m.manager()));
  EXPECT_EQ(out.str(), "Saved. Restart Velon Companion for the change to take effect.\n");
  auto settings = state::LoadSettings(dir);
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_TRUE(settings->remoteBridge);
}

TEST_F(ConfigCommand, RefusalsSaveNothing) {
  const std::string usage =
      "usage: velon-companion config set FEATURE on|off [FEATURE on|off ...], where FEATURE is one of network-scan, "
      "power, power.shutdown, power.restart, power.sleep, power.lock, remote-bridge";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Wrong shapes come first: no pair, a feature without a value, another verb. Then values, which
  // are case-sensitive, and last an unknown feature. Two cases put a valid power.lock off before
  // the bad pair, which shows that the whole list is checked before the file is written.
  const Case cases[] = {
      {{"set"}, usage},
      {{"set", "power"}, usage},
      {{"set", "power.lock", "on", "remote-bridge"}, usage},
      {{"get", "power", "on"}, usage},
      {{"show"}, usage},
      {{"set", "network-scan", "yes"}, "network-scan must be on or off, not \"yes\""},
      {{"set", "power", "On"}, "power must be on or off, not \"On\""},
      {{"set", "power.lock", "off", "network-scan", ""}, "network-scan must be on or off, not \"\""},
      {{"set", "power.lock", "off", "Power", "on"},
       "unknown feature \"Power\"; use one of network-scan, power, power.shutdown, power.restart, power.sleep, "
       "power.lock, remote-bridge"},
  };
  Machine m;
  for (const Case& c : cases) {
    auto ran = config(c.args, m.manager());
    ASSERT_FALSE(ran) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.error().text(), c.error);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(saved()) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ConfigCommand, TheInstalledServiceIsRestartedOnlyForItsOwnDirectory) {
  Machine m;
  ScopedSystemDirectory system(m.stateDir);
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
#ifndef _WIN32
  // Installed: the unit is there.
  state::testing::writeText(m.unitPath(), "[Unit]\n");
#else
  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  ASSERT_OK(m.manager().Install(m.stateDir, ""));
#endif
  // Another directory: saved, nothing asked of the service.
  ASSERT_OK(config({"set", "power.sleep", "off"}, m.manager()));
  EXPECT_EQ(out.str(), "Saved. Restart Velon Companion for the change to take effect.\n");
#ifndef _WIN32
  EXPECT_TRUE(m.systemctl->calls.empty());
#endif

  // With no folder in the options, the environment variable supplies it. It names the system state
  // folder, so the same set now concerns the installed service.
  opts.configDir.clear();
  ScopedEnv configured("VELON_COMPANION_CONFIG_DIR", m.stateDir);
  ASSERT_OK(config({"set", "power.sleep", "off"}, m.manager()));
  EXPECT_EQ(out.str(), "Saved and restarted Velon Companion.\n");
#ifndef _WIN32
  // The list was empty until now, so both calls belong to this one command: ask about the service
  // first, then restart it.
  EXPECT_EQ(m.systemctl->calls, (service::testing::Calls{{"is-active", "velon-companion.service"},
                                                         {"restart", "velon-companion.service"}}));
#else
  ASSERT_OK(m.manager().Uninstall(m.stateDir, ""));
#endif

  // Not installed: saved, with the restart left to the user.
#ifndef _WIN32
  std::filesystem::remove(m.unitPath());
#endif
  ASSERT_OK(config({"set", "power.sleep", "on"}, m.manager()));
  EXPECT_EQ(out.str(), "Saved. Restart Velon Companion for the change to take effect.\n");
}

#ifdef _WIN32
TEST_F(ConfigCommand, SettingsThatCannotBeWrittenNeedAnAdministrator) {
  // Where the temporary file would go there is a folder: the system refuses access.
  std::filesystem::create_directories(pathFromUtf8(dir) / "settings.json.tmp");
  Machine m;
  // SetUp has made the state folder, so the write fails at the temporary file, before
  // settings.json can appear.
  auto ran = config({"set", "power", "off"}, m.manager());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "changing features needs administrator rights; run it with sudo");
  EXPECT_FALSE(saved());
}
#endif

}  // namespace
}  // namespace velon::cli
