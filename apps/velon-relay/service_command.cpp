/*
 * Installs or removes the relay as a systemd service from the command line. serviceCommand parses
 * the flags and hands over to install or uninstall, which pass every system program through the
 * given runner, by default runSystemProgram. Failures travel back as a Status and are turned into
 * text and an exit code in one place. With system changes off, only the unit file is written or
 * removed and the runner is never called.
 */
#include "service_command.h"

#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "base/file.h"
#include "base/flags.h"
#include "core/service_unit.h"
#include "platform/process.h"
#include "run_options.h"

namespace velon::relay {

namespace {

// Applies to each program run separately, so an install that runs four of them can take up to four
// times this long.
constexpr std::chrono::seconds kSystemProgramDeadline{60};

// Resolves the kernel's link to the running executable, so the unit gets a full path however the
// command was typed.
Result<std::string> ownProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("find this program's path: " + ec.message());
  return path.string();
}

Status install(const std::string& unitFile, bool systemChanges, const std::vector<std::string>& runArgs,
               std::ostream& out, std::ostream& err, const SystemRunner& run) {
  // The options are parsed here only to check them and to learn the port; a mistake stops the
  // install before anything on the system changes.
  RunOptions options = VELON_TRY_WRAP(parseRunOptions(runArgs, err, "run"), "check the relay's options");
  VELON_TRY_WRAP(requireTransport(options), "check the relay's options");
  // The service starts in /, and reloads read the files again: relative paths would not hold.
  for (const std::string& file : {options.server.certFile, options.server.keyFile, options.portFile}) {
    // An empty name means the option was not given and passes; "cert.pem" is refused,
    // "/etc/cert.pem" accepted.
    if (!file.empty() && !std::filesystem::path(file).is_absolute()) {
      return fail("check the relay's options: give " + file + " as an absolute path");
    }
  }
  UnitOptions unit;
  unit.program = VELON_TRY(ownProgram());
  // The unit repeats the arguments as given, not the parsed options.
  unit.args = runArgs;
  unit.port = options.server.port;
  // getent fails when the user does not exist, and only then is useradd run, so installing again
  // keeps the existing user.
  if (systemChanges && !run("getent", {"passwd", kServiceUser})) {
    VELON_TRY_WRAP(run("useradd", {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                   "/usr/sbin/nologin", kServiceUser}),
                   std::string("create the user ") + kServiceUser);
  }
  VELON_TRY(writeFileAtomic(unitFile, unitText(unit), 0644,
                            {.write = "write " + unitFile, .secure = {}, .replace = "replace " + unitFile}));
  out << "Wrote " << unitFile << ".\n";
  if (!systemChanges) return {};
  // systemd must read the new file before it can enable the unit by name.
  VELON_TRY_WRAP(run("systemctl", {"daemon-reload"}), "reload systemd");
  VELON_TRY_WRAP(run("systemctl", {"enable", "--now", kServiceName}), "start the relay service");
  out << "The relay service is enabled and started. Reload its certificate with: systemctl reload "
      << kServiceName << "\n";
  return {};
}

Status uninstall(const std::string& unitFile, bool systemChanges, std::ostream& out, const SystemRunner& run) {
  bool present = VELON_TRY(pathExists(unitFile));
  if (!present) return fail("the relay service is not installed (" + unitFile + " does not exist)");
  if (systemChanges) {
    // A unit that systemd never loaded cannot be disabled; the file goes all the same.
    (void)run("systemctl", {"disable", "--now", kServiceName});
  }
  // Removed only after the disable above, which needs the unit file to find what to undo.
  VELON_TRY(removeFile(unitFile));
  out << "Removed " << unitFile << ".";
  if (systemChanges) {
    VELON_TRY_WRAP(run("systemctl", {"daemon-reload"}), "reload systemd");
    out << " The user " << kServiceUser << " stays; remove it with: userdel " << kServiceUser;
  }
  out << "\n";
  return {};
}

}  // namespace

Status runSystemProgram(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessResult result = VELON_TRY(platform::runProcess(program, args, kSystemProgramDeadline));
  if (result.timedOut) return fail(program + " did not finish in time");
  if (result.exitCode != 0) {
    // Keeps the first 500 bytes of output for the error; trailing newlines are dropped after the
    // cut.
    std::string output = result.output.substr(0, 500);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    Error cause = platform::exitStatusError(result.exitCode);
    return fail(output.empty() ? Error::wrap(cause, program) : Error::wrapWithTrailer(cause, program, output));
  }
  return {};
}

// Returns 0 on success or requested help, 1 when the work failed and 2 for wrong usage.
int serviceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const SystemRunner& run) {
  if (args.empty() || (args[0] != "install" && args[0] != "uninstall")) {
    err << "usage: velon-relay service install [--unit-file FILE] [--system=false] -- RUN OPTIONS\n"
           "       velon-relay service uninstall [--unit-file FILE] [--system=false]\n";
    return 2;
  }
  bool installing = args[0] == "install";
  std::string unitFile = kDefaultUnitFile;
  bool systemChanges = true;
  FlagSet flags("velon-relay service " + args[0], err);
  flags.addString("unit-file", &unitFile, "where the systemd unit is written");
  flags.addBool("system", &systemChanges, "create the user and run systemctl (false: write the unit file only)");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto left = flags.parse(rest);
  if (!left) return is(left.error(), kHelpRequested) ? 0 : 2;
  // For install, what is left after the flags is the relay's run options; uninstall takes none.
  if (!installing && !left->empty()) {
    err << "velon-relay service uninstall: unexpected argument \"" << left->front() << "\"\n";
    return 2;
  }
  Status status = installing ? install(unitFile, systemChanges, *left, out, err, run)
                             : uninstall(unitFile, systemChanges, out, run);
  if (!status) {
    err << "Error: " << status.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velon::relay
