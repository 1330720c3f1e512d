// The service command: its argument lists, and install, status and removal through the
// service's own seams (a recording systemctl on Linux; the real service manager under Wine
// with the test fixture as the service).

#include "apps/velon-companion/service_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "service/fake_platform.h"
#include "state/settings.h"
#include "state/store.h"
#include "state/support.h"

namespace velon::cli {
namespace {

using state::testing::readText;
using state::testing::ScopedEnv;
using state::testing::ScopedSystemDirectory;
using state::testing::TempDir;
using state::testing::writeText;

#ifdef _WIN32
using Machine = service::testing::WindowsMachine;
#else
using Machine = service::testing::LinuxMachine;
#endif

const std::string kUsage = "usage: velon-companion service install [--user NAME]|uninstall [--purge]|status";

TEST(ServiceCommand, ArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A known command with the wrong arguments, or no command at all, gets the usage text. An
  // unknown first word is named in the error instead, so --purge on its own counts as a command;
  // matching is case-sensitive, and a quote inside the word is printed escaped.
  const Case cases[] = {
      {{}, kUsage},
      {{"install", "--user"}, kUsage},
      {{"status", "now"}, kUsage},
      {{"uninstall", "--force"}, kUsage},
      {{"install", "--name", "x"}, kUsage},
      {{"install", "--user", "bob", "extra"}, kUsage},
      {{"restart"}, "unknown service command \"restart\""},
      {{"Install"}, "unknown service command \"Install\""},
      {{"--purge"}, "unknown service command \"--purge\""},
      {{"in\"stall"}, "unknown service command \"in\\\"stall\""},
  };
  Machine m;
  for (const Case& c : cases) {
    std::ostringstream out;
    options opts;
    // Points at a folder that doesn't exist yet, so the single check after the loop covers the
    // whole table: an install that got through would have created it.
    opts.configDir = m.stateDir;
    auto ran = runService(opts, c.args, out, m.manager());
    ASSERT_FALSE(ran) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ran.error().text(), c.error);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir))) << "a refused command changed something";
}

// Runs a service command that must succeed and hands back its output. The check on success isn't
// fatal, so the caller's comparison still runs and shows the text after a failure.
std::string run(const options& opts, std::vector<std::string> args, Machine& m) {
  std::ostringstream out;
  auto ran = runService(opts, args, out, m.manager());
  EXPECT_TRUE(ran) << ran.error().text();
  return out.str();
}

#ifndef _WIN32
// Nothing really starts on Linux, so the recording systemctl is given the answer of a running
// unit.
void markRunning(Machine& m) { m.systemctl->answers["is-active"] = {0, false, "active\n"}; }
#else
void markRunning(Machine&) {}
#endif

TEST(ServiceCommand, InstallStatusAndPurgeOfTheSystemDirectory) {
  Machine m;
  ScopedSystemDirectory system(m.stateDir);
  ScopedEnv noFeatures("VELON_COMPANION_FEATURES", std::nullopt);
  options opts;  // no --config-dir: the system state directory
  opts.name = "Study PC";

  EXPECT_EQ(run(opts, {"status"}, m), "Service: not installed\n");
  EXPECT_EQ(run(opts, {"install"}, m), "Velon Companion service installed and started.\n");
  auto store = state::Store::Load(m.stateDir);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store.value()->Snapshot().bridgeName, "Study PC");
  markRunning(m);
#ifdef _WIN32
  // The service may need time to come up. This polls up to 600 times with 50 ms between tries, so
  // it waits 30 seconds or a little more, and leaves it to the check below to report a service
  // that never got there.
  for (int i = 0; i < 600 && run(opts, {"status"}, m) != "Service: running\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
#endif
  EXPECT_EQ(run(opts, {"status"}, m), "Service: running\n");

  // With the remote bridge on, installing again points to pairing.
  state::Settings settings;
  // The default is off, so the first install printed no hint about pairing. The reinstall finds
  // the switch in the state folder and adds the line.
  settings.remoteBridge = true;
  ASSERT_TRUE(state::SaveSettings(m.stateDir, settings));
  EXPECT_EQ(run(opts, {"install"}, m),
            "Velon Companion service installed and started.\nRun velon-companion pair to add a phone.\n");

  // Purge takes the state folder and the program's folder too. On Linux the test never takes back
  // the answer "active", so the last status has to find out by other means that no service is
  // installed.
  EXPECT_EQ(run(opts, {"uninstall", "--purge"}, m),
            "Velon Companion was removed, along with its identity, paired phones and logs.\n");
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.installedProgram()).parent_path()));
  EXPECT_EQ(run(opts, {"status"}, m), "Service: not installed\n");
}

TEST(ServiceCommand, UninstallKeepsTheIdentity) {
  Machine m;
  options opts;
  opts.configDir = m.stateDir;
  run(opts, {"install", "--user", "HOST\\alice"}, m);
  EXPECT_EQ(run(opts, {"uninstall"}, m),
            "Velon Companion service stopped and uninstalled. Bridge identity and paired phones were kept.\n");
  EXPECT_TRUE(state::Store::Load(m.stateDir));
  std::ostringstream out;
  // Calls runService directly, because run would count the expected refusal as a test failure.
  auto again = runService(opts, {"uninstall"}, out, m.manager());
  ASSERT_FALSE(again) << "nothing left to uninstall";
}

TEST(ServiceCommand, RefusedPreparationChangesNothing) {
  Machine m;
#ifdef _WIN32
  m.elevated = false;
  const std::string refusal = "changing the service needs administrator rights; run it from an Administrator terminal";
#else
  m.isRoot = false;
  const std::string refusal = "changing the service needs root rights; run it with sudo";
#endif
  options opts;
  opts.configDir = m.stateDir;
  std::ostringstream out;
  // Rights are checked before any state is written: the folder doesn't exist at the start and must
  // not exist after the refusal.
  auto ran = runService(opts, {"install"}, out, m.manager());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), refusal);
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
}

// A per-user bridge of an earlier installation, in the user's own state directory.
class AdoptUserState : public ::testing::Test {
 protected:
  TempDir root;
#ifdef _WIN32
  // adoptUserState is given only the service's folder and finds the user's through this variable,
  // so the variable is redirected into the temporary folder. userDir has to name the place that
  // follows from it.
  ScopedEnv userRoot{"AppData", root.text("AppData")};
  std::string userDir = root.text("AppData\\Velon Companion");
#else
  ScopedEnv userRoot{"XDG_CONFIG_HOME", root.text("config")};
  std::string userDir = root.text("config/velon-companion");
#endif
  std::string serviceDir = root.text("service");
  const std::string state = "{\n  \"version\": 2,\n  \"bridgeName\": \"Old laptop\"\n}\n";

  void SetUp() override {
    std::filesystem::create_directories(pathFromUtf8(userDir));
    std::filesystem::create_directories(pathFromUtf8(serviceDir));
  }
  std::string userFile() const { return userDir + "/state.json"; }
  std::string serviceFile() const { return serviceDir + "/state.json"; }
};

TEST_F(AdoptUserState, MovesThePerUserBridgeOnceAndKeepsItsPhonesAndFeatures) {
  writeText(pathFromUtf8(userFile()), state);
  const std::string features = "{\n  \"networkScan\": false\n}\n";
  writeText(pathFromUtf8(userDir + "/settings.json"), features);
  // Success carries the folder the state came from, or nullopt when there was nothing to take
  // over.
  auto moved = adoptUserState(serviceDir);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, std::optional(userDir));
  EXPECT_EQ(readText(pathFromUtf8(serviceFile())), state);
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(userFile())));
  EXPECT_EQ(readText(pathFromUtf8(userFile() + ".moved-to-service")), state);
  EXPECT_EQ(readText(pathFromUtf8(serviceDir + "/settings.json")), features);
  EXPECT_EQ(readText(pathFromUtf8(userDir + "/settings.json.moved-to-service")), features);

  // The service has its state now: a second install moves nothing.
  writeText(pathFromUtf8(userFile()), "{\"bridgeName\":\"another\"}");
  // The user's folder holds a state.json again, with another name in it, but the service already
  // has its own: the result is nullopt and the service's file keeps its text.
  auto again = adoptUserState(serviceDir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(readText(pathFromUtf8(serviceFile())), state);
}

TEST_F(AdoptUserState, TheServicesOwnSettingsStay) {
  writeText(pathFromUtf8(userFile()), state);
  writeText(pathFromUtf8(userDir + "/settings.json"), "{\"power\": false}\n");
  // Settings are judged apart from the state: the service has no state.json yet but does have
  // settings, so these win and the user's file isn't even renamed.
  writeText(pathFromUtf8(serviceDir + "/settings.json"), "{\"networkScan\": false}\n");
  ASSERT_TRUE(adoptUserState(serviceDir));
  EXPECT_EQ(readText(pathFromUtf8(serviceDir + "/settings.json")), "{\"networkScan\": false}\n");
  EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(userDir + "/settings.json")));
}

TEST_F(AdoptUserState, NothingToMove) {
  struct Case {
    const char* name;
    bool userState;
    bool sameDirectory;
  };
  for (Case c : {Case{"no per-user bridge", false, false}, Case{"the user's directory is the service's", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.userState) writeText(pathFromUtf8(userFile()), state);
    // The same folder spelled with a trailing "/.", so comparing the two paths as plain strings
    // wouldn't find them equal.
    std::string dir = c.sameDirectory ? userDir + "/." : serviceDir;
    auto moved = adoptUserState(dir);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(serviceFile())));
  }
}

TEST_F(AdoptUserState, AnUnreadablePerUserBridgeStopsTheInstall) {
  // A missing file means there is nothing to move, but one that is there and can't be read is an
  // error; going on could leave the service with a new identity while the old one sits unread.
  std::filesystem::create_directories(pathFromUtf8(userFile()));  // a folder where the file should be
  auto adopted = adoptUserState(serviceDir);
  ASSERT_FALSE(adopted);
  EXPECT_TRUE(adopted.error().text().starts_with("read existing bridge state: ")) << adopted.error().text();
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(serviceFile())));
}

#ifndef _WIN32
// Installing on Linux: systemd checked before anything changes, and a step that fails puts back
// what the steps before it changed, with no word of phones that keep working.
class LinuxInstall : public AdoptUserState {
 protected:
  service::testing::LinuxMachine m;
  options opts;
  void SetUp() override {
    AdoptUserState::SetUp();
    // The base creates this folder for the adoption tests. Here an install has to create it
    // itself, so that a check can tell whether a failed one left it behind.
    std::filesystem::remove_all(pathFromUtf8(serviceDir));
    opts.configDir = serviceDir;
  }
  Status install(std::ostringstream& out) { return runService(opts, {"install"}, out, m.manager()); }
};

TEST_F(LinuxInstall, WithoutSystemdNothingChanges) {
  writeText(pathFromUtf8(userFile()), state);
  m.systemd = false;
  std::ostringstream out;
  auto installed = install(out);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(),
            "systemd isn't running on this computer, so there is no service to install; start the bridge with "
            "velon-companion run from the computer's start-up instead");
  EXPECT_EQ(out.str(), "");
  // Not even a question to systemctl: the absence of systemd is noticed before the first call, and
  // the program, the state folder and the user's bridge stay untouched.
  EXPECT_TRUE(m.systemctl->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(serviceDir)));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.installedProgram())));
  EXPECT_EQ(readText(pathFromUtf8(userFile())), state);
}

TEST_F(LinuxInstall, AFirstInstallThatFailsLeavesNothingBehind) {
  writeText(pathFromUtf8(userFile()), state);
  writeText(pathFromUtf8(userDir + "/settings.json"), "{}\n");
  // The failure comes only when the service is started, so what was done before it must be undone:
  // the program, the unit, the state folder and the adoption of the user's bridge.
  m.systemctl->answers["restart"] = {1, false, "Job for velon-companion.service failed.\n"};
  std::ostringstream out;
  auto installed = install(out);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text().starts_with("start velon-companion.service: ")) << installed.error().text();
  EXPECT_EQ(out.str(), "") << "nothing may be said to keep working";
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.unitPath())));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.programDir)));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(serviceDir)));
  EXPECT_EQ(readText(pathFromUtf8(userFile())), state);
  EXPECT_EQ(readText(pathFromUtf8(userDir + "/settings.json")), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(userFile() + ".moved-to-service")));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(userDir + "/settings.json.moved-to-service")));
  const service::testing::Calls& calls = m.systemctl->calls;
  // The rollback must disable the unit at some point, wherever that falls in the list. The reload
  // has to be last, since systemd keeps what it read of a unit file until it is told to look
  // again.
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"disable", "velon-companion.service"}),
            calls.end());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"daemon-reload"}));
}

TEST_F(LinuxInstall, AReinstallThatFailsPutsTheEarlierOneBack) {
  std::ostringstream first;
  ASSERT_TRUE(install(first));
  const std::string unit = readText(pathFromUtf8(m.unitPath()));
  const std::string program = readText(pathFromUtf8(m.installedProgram()));
  const std::string identity = readText(pathFromUtf8(serviceFile()));
  // The second install finds the earlier service enabled and running, which is the condition it
  // has to return to.
  m.systemctl->answers["is-enabled"] = {0, false, "enabled\n"};
  m.systemctl->answers["is-active"] = {0, false, "active\n"};
  // Different contents, so that a rollback which left the new program installed would show in the
  // comparison below.
  writeText(pathFromUtf8(m.program), "#!/bin/false\na newer program\n");
  std::filesystem::remove(pathFromUtf8(m.unitPath()));
  // The rollback has to restore the text it found, not a freshly generated unit, which would lack
  // this line.
  writeText(pathFromUtf8(m.unitPath()), unit + "# changed by hand\n");
  m.systemctl->answers["enable"] = {1, false, "Failed to enable unit.\n"};
  // Forgets the first install's calls, so the last entry checked below can come only from the
  // failed reinstall.
  m.systemctl->calls.clear();
  std::ostringstream out;
  ASSERT_FALSE(install(out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(readText(pathFromUtf8(m.unitPath())), unit + "# changed by hand\n");
  EXPECT_EQ(readText(pathFromUtf8(m.installedProgram())), program);
  EXPECT_EQ(readText(pathFromUtf8(serviceFile())), identity);
  // Running again, as it was.
  EXPECT_EQ(m.systemctl->calls.back(), (std::vector<std::string>{"start", "velon-companion.service"}));
}
#endif

}  // namespace
}  // namespace velon::cli
