/*
 * Installs, removes, queries and restarts the bridge as a systemd unit by writing the unit file
 * and running systemctl through the Platform's functions. Checkpoint records what is installed,
 * Prepare stops the unit and puts the program and state directory in place, and Install registers
 * and starts the unit; RollBack uses the checkpoint to undo them. Uninstall takes the unit away
 * again, and Purge builds on it to delete the files as well. The unit file's presence is what
 * counts as installed throughout.
 */
#include <unistd.h>

#include "base/file.h"
#include "service/manager.h"
#include "service/names.h"
#include "service/purge_target.h"
#include "service/systemd_unit.h"
#include "state/paths.h"

namespace velon::service {

// Uninstall wraps this and Purge looks for it inside the error, so it has to stay recognisable
// through wrapping.
const Sentinel kNotInstalled{"the velon-companion.service unit is not installed"};

namespace {

// systemctl may wait for a unit's start or stop; it is not allowed to hang the command.
constexpr std::chrono::seconds kSystemctlDeadline{120};

const std::string kUnit(kUnitName);

// Lets systemctl's answer be compared as a whole word: "active\n" becomes "active". Leading blanks
// stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Platform systemPlatform(std::ostream& out) {
  Platform p;
  // Only the pointer is kept, so the stream must outlive the Platform.
  p.out = &out;
  p.isAdministrator = []() -> Result<bool> { return ::geteuid() == 0; };
  p.systemctl = [](const std::vector<std::string>& args) {
    return platform::runProcess("systemctl", args, kSystemctlDeadline);
  };
  return p;
}

namespace {

// Runs systemctl; a failure to start it or a non-zero exit is an error with its output.
Status systemctl(const Platform& p, const std::vector<std::string>& args, const std::string& context) {
  auto ran = p.systemctl(args);
  if (!ran) return wrap(ran.error(), context);
  if (ran->timedOut) return wrap(Error("timed out"), context);
  if (ran->exitCode != 0) {
    std::string output = trimmed(ran->output);
    // With no output to show, the exit status alone explains the failure; otherwise the output
    // follows it as a trailer.
    if (output.empty()) return wrap(platform::exitStatusError(ran->exitCode), context);
    return fail(Error::wrapWithTrailer(platform::exitStatusError(ran->exitCode), context, output));
  }
  return {};
}

std::string unitPath(const Platform& p) { return state::joinPath(p.unitDirectory, kUnitName); }

// A check that fails counts as not installed.
bool installed(const Platform& p) { return pathExists(unitPath(p)).value_or(false); }

}  // namespace

Result<std::string> Manager::executablePath() const {
  return state::joinPath(p_.programDirectory, "velon-companion");
}

namespace {

constexpr std::string_view kNoSystemd =
    "systemd isn't running on this computer, so there is no service to install; start the bridge with "
    "velon-companion run from the computer's start-up instead";

// Before anything changes: root, and a systemd to hand the unit to.
velon::Status checkInstallable(const Platform& p) {
  bool root = VELON_TRY(p.isAdministrator());
  if (!root) return fail("changing the service needs root rights; run it with sudo");
  if (!p.systemdRunning()) return fail(std::string(kNoSystemd));
  return {};
}

// The file's bytes; nullopt when there is none. Other read errors are returned.
Result<std::optional<std::string>> readIfThere(const std::string& path) {
  // A missing file is a success with an empty optional, which lets Checkpoint tell a first
  // installation from an update.
  auto bytes = readFile(path);
  if (bytes) return std::optional(std::move(*bytes));
  if (isNotExist(bytes.error())) return std::optional<std::string>();
  return fail(bytes.error());
}

}  // namespace

// Has to run before Prepare, which stops the unit and overwrites the program: RollBack can restore
// only what was read here. It changes nothing itself.
Result<InstallPoint> Manager::Checkpoint() const {
  VELON_TRY(checkInstallable(p_));
  InstallPoint point;
  std::string exe = VELON_TRY(executablePath());
  point.program = VELON_TRY_WRAP(readIfThere(exe), "read the installed program");
  point.programDirectoryExisted = pathExists(p_.programDirectory).value_or(false);
  point.unit = VELON_TRY_WRAP(readIfThere(unitPath(p_)), "read " + kUnit);
  if (point.unit) {
    auto enabled = p_.systemctl({"is-enabled", kUnit});
    // Goes by the printed word, not the exit status. A failed or timed-out query counts as no, and
    // so does an answer such as "static".
    point.enabled = enabled && !enabled->timedOut && trimmed(enabled->output) == "enabled";
    auto active = p_.systemctl({"is-active", kUnit});
    point.active = active && !active->timedOut && trimmed(active->output) == "active";
  }
  return point;
}

// Every step is best effort: results are dropped so that one failure does not keep the later steps
// from running.
void Manager::RollBack(const InstallPoint& point) const {
  (void)systemctl(p_, {"stop", kUnit}, "stop " + kUnit);
  // Done while the unit file is still there, because systemctl reads its install section to find
  // the links to remove.
  if (!point.enabled) (void)systemctl(p_, {"disable", kUnit}, "disable " + kUnit);
  if (point.unit) {
    (void)writeFileAtomic(unitPath(p_), *point.unit, 0644, {});
  } else {
    (void)removeFile(unitPath(p_));
  }
  (void)systemctl(p_, {"daemon-reload"}, "reload systemd");
  // An earlier program gets its bytes back. Without one, a folder that did not exist at the
  // checkpoint goes entirely, while one that did loses only the executable.
  if (auto exe = executablePath()) {
    if (point.program) {
      (void)writeFileAtomic(*exe, *point.program, 0755, {});
    } else if (!point.programDirectoryExisted) {
      (void)removeTree(p_.programDirectory);
    } else {
      (void)removeFile(*exe);
    }
  }
  // These follow the reload so that systemd acts on the restored unit file, and they bring back
  // only what the checkpoint found enabled or active.
  if (point.unit && point.enabled) (void)systemctl(p_, {"enable", kUnit}, "enable " + kUnit);
  if (point.active) (void)systemctl(p_, {"start", kUnit}, "start " + kUnit);
}

velon::Status Manager::Prepare(const std::string& dir, const std::string&) const {
  VELON_TRY(checkInstallable(p_));
  // The executable is about to be replaced; a failure to stop shows up when it starts again.
  if (installed(p_)) (void)systemctl(p_, {"stop", kUnit}, "stop " + kUnit);
  std::string exe = VELON_TRY(executablePath());
  VELON_TRY(copyExecutable(exe, p_.runningExecutable));
  if (auto made = createDirectories(dir, 0750); !made) return wrap(made.error(), "create " + dir);
  // A directory that already existed may carry another mode. 0750 gives the group read access and
  // others none.
  if (auto secured = setMode(dir, 0750); !secured) return wrap(secured.error(), "secure " + dir);
  return {};
}

// Expects Prepare to have copied the program to the path written into the unit. The first failing
// step returns at once and leaves the earlier ones in place.
velon::Status Manager::Install(const std::string& dir, const std::string&) const {
  std::string exe = VELON_TRY(executablePath());
  VELON_TRY(writeFileAtomic(unitPath(p_), unitFileText(exe, dir), 0644,
                            {.write = "write systemd unit", .secure = "secure systemd unit", .replace = "replace systemd unit"}));
  // systemd works from its loaded copy of a unit, so without the reload the restart could use the
  // old file.
  VELON_TRY(systemctl(p_, {"daemon-reload"}, "reload systemd"));
  VELON_TRY(systemctl(p_, {"enable", kUnit}, "enable " + kUnit));
  // restart rather than start: a unit that still runs picks up the new executable and settings.
  VELON_TRY(systemctl(p_, {"restart", kUnit}, "start " + kUnit));
  return {};
}

velon::Status Manager::Uninstall(const std::string&, const std::string&) const {
  if (!installed(p_)) return wrap(Error(kNotInstalled), "open " + kUnit);
  (void)systemctl(p_, {"stop", kUnit}, "stop " + kUnit);
  // Must come before the file is deleted, as disabling needs the unit. A failure here returns with
  // the file still present, so the command can be run again.
  VELON_TRY(systemctl(p_, {"disable", kUnit}, "disable " + kUnit));
  if (auto removed = removeFile(unitPath(p_)); !removed) return wrap(removed.error(), "delete " + kUnit);
  VELON_TRY(systemctl(p_, {"daemon-reload"}, "reload systemd"));
  return {};
}

// Checks the directory before anything is touched. A missing unit is passed over, so a purge that
// stopped halfway can be repeated; any other Uninstall error ends it before files are deleted.
velon::Status Manager::Purge(const std::string& dir, const std::string& user) const {
  VELON_TRY(checkPurgeTarget(dir));
  if (auto removed = Uninstall(dir, user); !removed && !is(removed.error(), kNotInstalled)) return removed;
  if (auto removed = removeTree(dir); !removed) return wrap(removed.error(), "remove " + dir);
  if (auto removed = removeTree(p_.programDirectory); !removed) return wrap(removed.error(), "remove " + p_.programDirectory);
  return {};
}

Result<std::string> Manager::Status(const std::string&, const std::string&) const {
  if (!installed(p_)) return std::string(kStatusNotInstalled);
  // is-active answers in its output; its exit status is non-zero for every state but active.
  auto ran = p_.systemctl({"is-active", kUnit});
  if (!ran) return wrap(ran.error(), "query " + kUnit);
  if (ran->timedOut) return wrap(Error("timed out"), "query " + kUnit);
  // Only the exact word "active" is running; "activating", "failed" and "inactive" are all
  // reported as stopped.
  return std::string(trimmed(ran->output) == "active" ? kStatusRunning : kStatusStopped);
}

velon::Status Manager::Restart() const {
  if (!installed(p_)) return {};
  return systemctl(p_, {"restart", kUnit}, "restart " + kUnit);
}

}  // namespace velon::service
