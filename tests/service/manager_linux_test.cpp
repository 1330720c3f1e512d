// The systemd unit on Linux, through a systemctl that only records: no test changes the
// machine's services.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "fake_platform.h"
#include "service/names.h"
#include "service/systemd_unit.h"

namespace velon::service {
namespace {

using state::testing::readText;
using testing::Calls;
using testing::LinuxMachine;

// The mask drops the file type and leaves the nine permission bits, so a regular file with mode
// 0100755 gives 0755. A path that stat cannot read gives -1, which equals no mode, so a missing
// file fails the comparison.
int modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

const std::string kUnit = "velon-companion.service";

TEST(LinuxService, InstallCopiesTheProgramWritesTheUnitAndStartsIt) {
  LinuxMachine m;
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));

  EXPECT_EQ(readText(m.installedProgram()), readText(m.program));
  // A copy with the right bytes but without execute bits could not be started by systemd, so
  // contents and mode are checked apart.
  EXPECT_EQ(modeOf(m.installedProgram()), 0755);
  EXPECT_EQ(modeOf(m.stateDir), 0750);
  // The expected text comes from unitFileText itself, so this shows that the file holds its result
  // for these two paths. The wording is pinned by the SystemdUnit tests.
  EXPECT_EQ(readText(m.unitPath()), unitFileText(m.installedProgram(), m.stateDir));
  EXPECT_EQ(modeOf(m.unitPath()), 0644);
  // Nothing to stop on a first install.
  EXPECT_EQ(m.systemctl->calls, (Calls{{"daemon-reload"}, {"enable", kUnit}, {"restart", kUnit}}));
}

TEST(LinuxService, ASecondInstallStopsTheUnitAndLeavesAnInstalledProgramAlone) {
  LinuxMachine m;
  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  ASSERT_OK(m.manager().Install(m.stateDir, ""));
  // Drops the calls of the first install, so the list below is that of the second one alone.
  m.systemctl->calls.clear();
  // Run from the installed copy this time.
  m.program = m.installedProgram();
  // Source and destination are now the same file, and a copy that truncates its destination first
  // would lose the program. An unchanged write time shows that it was not written again.
  auto before = std::filesystem::last_write_time(m.installedProgram());
  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  ASSERT_OK(m.manager().Install(m.stateDir, ""));
  EXPECT_EQ(std::filesystem::last_write_time(m.installedProgram()), before);
  EXPECT_EQ(m.systemctl->calls,
            (Calls{{"stop", kUnit}, {"daemon-reload"}, {"enable", kUnit}, {"restart", kUnit}}));
}

TEST(LinuxService, OnlyRootChangesTheService) {
  LinuxMachine m;
  m.isRoot = false;
  // The refusal has to come in Prepare, before any effect: neither folder is made and systemctl is
  // not called.
  auto prepared = m.manager().Prepare(m.stateDir, "");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "changing the service needs root rights; run it with sudo");
  EXPECT_FALSE(std::filesystem::exists(m.programDir));
  EXPECT_FALSE(std::filesystem::exists(m.stateDir));
  EXPECT_TRUE(m.systemctl->calls.empty());
}

// Without a unit file Status answers "not installed" and asks nothing. With one, the answer to
// is-active decides: "active" is running, while the other three answers, "activating" among them,
// count as not running.
TEST(LinuxService, StatusFromTheUnitFileAndIsActive) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<platform::ProcessResult> answer;  // nullopt: systemctl cannot start
    std::string status;                             // empty: an error
  };
  const Case cases[] = {
      {"no unit", false, platform::ProcessResult{}, "not installed"},
      {"active", true, platform::ProcessResult{0, false, "active\n"}, "running"},
      {"inactive", true, platform::ProcessResult{3, false, "inactive\n"}, "installed, not running"},
      {"failed", true, platform::ProcessResult{3, false, "failed\n"}, "installed, not running"},
      {"starting", true, platform::ProcessResult{3, false, "activating\n"}, "installed, not running"},
      {"no systemctl", true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxMachine m;
    // A stub at the unit's path is enough for Status to see an installed service, so no case has
    // to go through Install.
    if (c.installed) state::testing::writeText(m.unitPath(), "[Unit]\n");
    if (c.answer) {
      m.systemctl->answers["is-active"] = *c.answer;
    } else {
      // ENOENT supplies "No such file or directory" behind "start systemctl: ", and Status puts
      // "query velon-companion.service: " in front. A systemctl that cannot start is thus an
      // error, not a status.
      m.systemctl->cannotStart = Error::fromErrno(ENOENT, "start systemctl");
    }
    auto status = m.manager().Status(m.stateDir, "");
    if (c.status.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), "query velon-companion.service: start systemctl: No such file or directory");
    } else {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(*status, c.status);
    }
    EXPECT_EQ(m.systemctl->calls.size(), c.installed ? 1u : 0u);
  }
}

TEST(LinuxService, UninstallStopsDisablesAndRemovesTheUnit) {
  LinuxMachine m;
  // Uninstall without a unit is an error that callers can recognise with is(). Restart differs: it
  // succeeds when there is nothing to restart.
  auto missing = m.manager().Uninstall(m.stateDir, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotInstalled)) << missing.error().text();

  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  ASSERT_OK(m.manager().Install(m.stateDir, ""));
  m.systemctl->calls.clear();
  ASSERT_OK(m.manager().Uninstall(m.stateDir, ""));
  EXPECT_FALSE(std::filesystem::exists(m.unitPath()));
  // The reload comes last: it makes systemd reread its unit files, and stop and disable still have
  // to name a unit it knows.
  EXPECT_EQ(m.systemctl->calls, (Calls{{"stop", kUnit}, {"disable", kUnit}, {"daemon-reload"}}));
  // Identity and program stay.
  EXPECT_TRUE(std::filesystem::exists(m.stateDir));
  EXPECT_TRUE(std::filesystem::exists(m.installedProgram()));
}

TEST(LinuxService, PurgeRemovesEverythingEvenWithoutAUnit) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "never installed");
    LinuxMachine m;
    if (installed) {
      ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
      ASSERT_OK(m.manager().Install(m.stateDir, ""));
    } else {
      // Both folders without a unit are what Uninstall leaves behind, so a Purge has to work from
      // here too.
      std::filesystem::create_directories(m.stateDir);
      std::filesystem::create_directories(m.programDir);
    }
    // Lets Purge take this folder: one that is not the system state folder is refused unless it
    // holds state.json.
    state::testing::writeText(m.stateDir + "/state.json", "{}");
    ASSERT_OK(m.manager().Purge(m.stateDir, ""));
    EXPECT_FALSE(std::filesystem::exists(m.stateDir));
    EXPECT_FALSE(std::filesystem::exists(m.programDir));
    EXPECT_FALSE(std::filesystem::exists(m.unitPath()));
  }
}

// Purge deletes a whole folder tree, so it has to check the folder it is given before it touches
// the service, the unit or the program. Each case starts from a complete installation to show that
// a refusal leaves it whole.
TEST(LinuxService, PurgeRefusesARootOrAFolderThatHoldsNoState) {
  struct Case {
    const char* name;
    std::string dir;  // "" for a folder of the machine that holds no state.json
    // Empty where the message names a folder known only after the machine is made; the loop builds
    // the text then.
    std::string error;
  };
  // The parent of the root is the root itself, so "//.." names it as well, and a plain comparison
  // with "/" would miss it.
  const Case cases[] = {
      {"the root", "/", "refusing to remove /: it is the root of a drive or file system"},
      {"the root, spelt otherwise", "//..", "refusing to remove //..: it is the root of a drive or file system"},
      {"a folder without state.json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxMachine m;
    ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
    ASSERT_OK(m.manager().Install(m.stateDir, ""));
    std::string dir = c.dir.empty() ? m.root.text("home/alice") : c.dir;
    std::string error = c.error.empty() ? "refusing to remove " + dir +
                                              ": it is not the system state folder and holds no state.json; give "
                                              "--config-dir the folder the service was installed with"
                                        : c.error;
    std::filesystem::create_directories(m.root.path() / "home" / "alice");
    state::testing::writeText(m.root.path() / "home" / "alice" / "thesis.tex", "years of work");
    // Prepare and Install have already left their calls in the recorder, so the count is compared,
    // not emptiness.
    std::size_t calls = m.systemctl->calls.size();

    auto purged = m.manager().Purge(dir, "");
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error().text(), error);
    // Nothing changed: not the service, not the folder, not the program.
    EXPECT_EQ(m.systemctl->calls.size(), calls);
    EXPECT_TRUE(std::filesystem::exists(m.unitPath()));
    EXPECT_EQ(readText(m.root.path() / "home" / "alice" / "thesis.tex"), "years of work");
    EXPECT_TRUE(std::filesystem::exists(m.installedProgram()));
  }
}

TEST(LinuxService, PurgeTakesTheSystemStateFolderOrOneThatHoldsState) {
  for (bool system : {true, false}) {
    SCOPED_TRACE(system ? "the system state folder, without state.json" : "a folder holding state.json");
    LinuxMachine m;
    std::optional<state::testing::ScopedSystemDirectory> systemDir;
    // The system folder is set with a trailing slash and Purge gets it without one, so this round
    // passes only if both spellings count as the same folder.
    if (system) systemDir.emplace(m.stateDir + "/");
    std::filesystem::create_directories(m.stateDir);
    // Each round gives Purge one reason to accept: the system folder holds a log but no
    // state.json, the other folder holds state.json but is not the system folder.
    state::testing::writeText(m.stateDir + (system ? "/velon-companion.log" : "/state.json"), "x");
    ASSERT_OK(m.manager().Purge(m.stateDir, ""));
    EXPECT_FALSE(std::filesystem::exists(m.stateDir));
  }
}

TEST(LinuxService, PurgeRemovesALinkInTheStateFolderNotWhatItPointsTo) {
  LinuxMachine m;
  std::filesystem::create_directories(m.stateDir);
  state::testing::writeText(m.stateDir + "/state.json", "{}");
  std::filesystem::create_directories(m.root.path() / "etc");
  state::testing::writeText(m.root.path() / "etc" / "passwd", "root:x:0:0\n");
  // The link bears the name of an old log and leads to a folder outside the state folder. A
  // removal that followed it would delete the passwd file made here.
  ASSERT_TRUE(state::testing::makeLink(m.root.path() / "etc", m.stateDir + "/velon-companion.log.1"));
  ASSERT_OK(m.manager().Purge(m.stateDir, ""));
  EXPECT_FALSE(std::filesystem::exists(m.stateDir));
  EXPECT_EQ(readText(m.root.path() / "etc" / "passwd"), "root:x:0:0\n");
}

TEST(LinuxService, RestartOnlyAnInstalledUnit) {
  LinuxMachine m;
  // With no unit there is nothing to restart: the call succeeds and systemctl is not asked.
  ASSERT_OK(m.manager().Restart());
  EXPECT_TRUE(m.systemctl->calls.empty());
  state::testing::writeText(m.unitPath(), "[Unit]\n");
  ASSERT_OK(m.manager().Restart());
  EXPECT_EQ(m.systemctl->calls, (Calls{{"restart", kUnit}}));
}

TEST(LinuxService, SystemctlFailuresCarryItsOutput) {
  LinuxMachine m;
  // The install starts the unit with "systemctl restart", so this answer makes its last step fail.
  // The newline at the end of the output is gone from the expected message.
  m.systemctl->answers["restart"] = {1, false, "Job for velon-companion.service failed.\n"};
  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  auto installed = m.manager().Install(m.stateDir, "");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(),
            "start velon-companion.service: exit status 1: Job for velon-companion.service failed.");
}

}  // namespace
}  // namespace velon::service
