/*
 * Installs, removes and checks the systemd service, and prints its resource limits. serviceCommand
 * picks the handler from the first argument and turns the handler's Status into an exit code. Work
 * on the machine goes largely through ServiceHost. Run options pass through serviceOptions and
 * checkServiceCanRead for both install and check, so the two refuse the same settings. Install
 * goes from options to user, readable files, program copy, unit file and systemctl; a failure
 * stops it there and leaves the earlier steps in place.
 */
#include "service_command.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "core/service_unit.h"
#include "run_options.h"
#include "server/server.h"

namespace velon::relay {

namespace {

// Counts for each program separately. It has to cover `systemctl enable --now` too, which waits
// until the relay reports that it is ready.
constexpr std::chrono::seconds kSystemProgramDeadline{60};

const char* const kUsage =
    "usage: velon-relay service install [--unit-file FILE] [--system=false] -- RUN OPTIONS\n"
    "       velon-relay service uninstall [--unit-file FILE] [--system=false]\n"
    "       velon-relay service check -- RUN OPTIONS\n"
    "       velon-relay service limits -- RUN OPTIONS\n";

// Joins two kinds of failure: the program could not be run to its end, or it ended with a non-zero
// exit code. In the second case the first 500 bytes of its output go with the error.
Status succeeded(const Result<platform::ProcessResult>& ran, const std::string& program) {
  if (!ran) return fail(ran.error());
  if (ran->exitCode == 0) return {};
  std::string output = ran->output.substr(0, 500);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  Error cause = platform::exitStatusError(ran->exitCode);
  return fail(output.empty() ? Error::wrap(cause, program) : Error::wrapWithTrailer(cause, program, output));
}

// For steps whose non-zero exit must count as an error. Callers that read the exit code
// themselves, or ignore it, use host.run directly.
Status runChecked(const ServiceHost& host, const std::string& program, const std::vector<std::string>& args) {
  return succeeded(host.run(program, args), program);
}

// A word for a shell command the user may paste.
std::string shellWord(const std::string& word) {
  // An empty word has to be quoted as well, or it would vanish from the command line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-:@+") ==
                           std::string::npos) {
    return word;
  }
  std::string out = "'";
  // Nothing is special inside single quotes but the quote itself, so each one closes the string,
  // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The caps the relay will run with: what its options (and options file) say, their defaults
// otherwise.
RelayCaps capsOf(const RunOptions& options, const ServiceHost& host) {
  std::uint64_t threads = options.server.threads;
  // Zero means one per core. With 4 cores and no --threads, threads is 4 here and the caps get 8.
  if (threads == 0) threads = host.cpuCount != 0 ? host.cpuCount : availableCores();
  // A login thread and a forwarding thread for each of --threads.
  return {.maxClients = options.server.limits.maxClients,
          .memoryBudgetBytes = options.server.limits.memoryBudgetBytes,
          .threads = 2 * threads};
}

// The run options as the service gets them: checked, with files it can reach.
Result<RunOptions> serviceOptions(const std::vector<std::string>& runArgs, std::ostream& err) {
  // A failure at any step below returns at once, so the caller gets either options that passed
  // every check or the first problem.
  RunOptions options = VELON_TRY_WRAP(parseRunOptions(runArgs, err, "run"), "check the relay's options");
  VELON_TRY_WRAP(requireTransport(options), "check the relay's options");
  if (!options.portFile.empty()) {
    return fail("check the relay's options: --port-file is for trials; the service writes no file");
  }
  // The service starts in /, and reloads read the files again: relative paths would not hold.
  const std::vector<std::string> files = {options.server.certFile, options.server.keyFile, options.meshKeyFile,
                                          options.server.meshCaFile, options.optionsFile};
  // An empty path is an option that was not given.
  for (const std::string& file : files) {
    if (!file.empty() && !std::filesystem::path(file).is_absolute()) {
      return fail("check the relay's options: give " + file + " as an absolute path");
    }
  }
  // The setting serves only to explain the refusal.
  struct Hidden {
    const char* folder;
    const char* setting;
  };
  for (const std::string& file : files) {
    std::string clean = cleanPath(file);
    for (const Hidden& hidden : {Hidden{"/home", "ProtectHome"}, Hidden{"/root", "ProtectHome"},
                                 Hidden{"/run/user", "ProtectHome"}, Hidden{"/tmp", "PrivateTmp"},
                                 Hidden{"/var/tmp", "PrivateTmp"}}) {
      std::string folder = hidden.folder;
      // The added slash keeps the match to what lies below the folder: /home/ann/key.pem is
      // refused, /homework/key.pem is not.
      if (clean.starts_with(folder + "/")) {
        return fail("check the relay's options: the service cannot see " + file + " (its unit's " + hidden.setting +
                    " hides " + folder + "); keep the file elsewhere, e.g. under /etc/velon-relay/");
      }
    }
  }
  return options;
}

// The certificate and key, read as the service user will read them.
Status checkServiceCanRead(const RunOptions& options, const ServiceHost& host) {
  struct File {
    const std::string& path;
    const char* what;
  };
  // The first file that is refused ends the check, so several problems show up one run at a time.
  for (const File& file : {File{options.server.certFile, "certificate"}, File{options.server.keyFile, "key"},
                           File{options.meshKeyFile, "mesh key file"}, File{options.server.meshCaFile, "mesh authorities"},
                           File{options.optionsFile, "options file"}}) {
    if (file.path.empty()) continue;
    // Two results in one: an error means the check itself could not be made, while a denial means
    // it was made and the account was stopped.
    std::optional<AccessDenial> denial =
        VELON_TRY_WRAP(host.denial(kServiceUser, file.path), "check that the service can read " + file.path);
    if (!denial) continue;
    std::string problem = std::string("the service user ") + kServiceUser + " cannot read the " + file.what + " " +
                          file.path + ": ";
    // Comes before the advice on access lists, since no setfacl helps with a path that does not
    // exist. The missing entry may be a folder on the way.
    if (denial->error == ENOENT) return fail(problem + denial->path + " does not exist");
    std::string user = std::string("u:") + kServiceUser;
    // Passing through a folder takes only the x permission, so the advice does not let the service
    // user list what is in it.
    if (denial->folder) {
      return fail(problem + "it may not enter the folder " + denial->path + " (" + std::strerror(denial->error) +
                  "). Let it in, e.g. with: setfacl -m " + user + ":x " + shellWord(denial->path));
    }
    // An access entry belongs to the file it was set on; a renewed file created in its place
    // starts without it. A default entry on the folder is inherited by files created there later.
    return fail(problem + std::strerror(denial->error) + ". Let it read the file, e.g. with: setfacl -m " + user +
                ":r " + shellWord(denial->path) + " (where an ACME client writes renewed files, give their folder " +
                "a default entry as well: setfacl -d -m " + user + ":r FOLDER)");
  }
  return {};
}

// The program the unit starts: a copy only root can change, never the file this one was
// started from (a build tree, or another user's folder, would let someone else replace what
// root's service manager starts).
Result<std::string> installProgram(const ServiceHost& host) {
  const std::filesystem::path dir(host.programDir);
  const std::filesystem::path target = dir / "velon-relay";
  std::string where = "install the program as " + target.string();
  // The folder is made and checked before anything is written, because whoever can write to a
  // folder can swap the files in it. The second check, after the write, covers the new file as
  // well.
  VELON_TRY_WRAP(createDirectories(dir, 0755), where);
  if (Status safe = checkOnlyRootCanChange(dir.string(), host.trustedTop); !safe) {
    return fail(Error::wrapWithTrailer(safe.error(), where,
                                       "someone other than root could replace the program that root's service "
                                       "manager starts; make the folder root's alone"));
  }
  std::error_code ec;
  // On a first install the target does not exist; with an error_code this gives false instead of
  // throwing, and the copy goes ahead.
  if (std::filesystem::equivalent(host.programFile, target, ec)) return target.string();  // this is the copy
  std::string image = VELON_TRY_WRAP(readFile(host.programFile), where);
  // Replaced as a whole, not written in place: Linux refuses to open a program for writing while
  // it runs, and the service may be running the old copy.
  VELON_TRY(writeFileAtomic(target, image, 0755,
                            {.write = where, .secure = "set the mode of " + target.string(), .replace = where}));
  VELON_TRY_WRAP(checkOnlyRootCanChange(target.string(), host.trustedTop), where);
  return target.string();
}

std::string journalHint() { return std::string("its log: journalctl -u ") + kServiceName; }

// After a start: running, or what systemd says about it.
Status checkRunning(const ServiceHost& host, std::ostream& out, std::ostream& err) {
  // is-active exits with 0 only when the unit is active.
  auto active = host.run("systemctl", {"is-active", kServiceName});
  if (active && active->exitCode == 0) {
    out << "The relay service is running. Reload its certificate with: systemctl reload " << kServiceName << "\n";
    return {};
  }
  // For a unit that is not running, status exits with a non-zero code, so only its output counts
  // here. This path returns a failure whatever status says.
  auto status = host.run("systemctl", {"status", "--no-pager", "--full", "--lines=20", kServiceName});
  if (status && !status->output.empty()) err << status->output << (status->output.back() == '\n' ? "" : "\n");
  return fail("the relay service is not running (" + journalHint() + ")");
}

// With systemChanges false this writes the unit file and nothing else: no user, no copy, no
// systemctl, and no check that the service user can read the files.
Status install(const std::string& unitFile, bool systemChanges, const std::vector<std::string>& runArgs,
               std::ostream& out, std::ostream& err, const ServiceHost& host) {
  RunOptions options = VELON_TRY(serviceOptions(runArgs, err));
  UnitOptions unit;
  // The unit gets the arguments as they were given; the parsed options serve for the checks, the
  // port and the limits.
  unit.args = runArgs;
  // With an options file, the port may change at any start.
  if (!options.optionsFile.empty()) {
    unit.port = std::nullopt;
  } else {
    unit.port = options.server.port;
  }
  unit.limits = unitLimitsFor(capsOf(options, host));
  if (systemChanges) {
    // getent exits with a non-zero code for an unknown user. If getent itself cannot run, useradd
    // is tried too, and its error is the one reported.
    auto known = host.run("getent", {"passwd", kServiceUser});
    if (!known || known->exitCode != 0) {
      VELON_TRY_WRAP(runChecked(host, "useradd",
                                {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                 "/usr/sbin/nologin", kServiceUser}),
                     std::string("create the user ") + kServiceUser);
    }
    // Needs the user to exist, so it follows useradd. It comes before the copy and the unit file,
    // so that an unreadable key leaves neither behind.
    VELON_TRY(checkServiceCanRead(options, host));
    unit.program = VELON_TRY(installProgram(host));
  } else {
    std::error_code ec;
    // Resolves the link /proc/self/exe to the real path; written into a unit as it is, that link
    // would mean whichever process reads it.
    unit.program = std::filesystem::canonical(host.programFile, ec).string();
    if (ec) return fail("find this program's path: " + ec.message());
    // Only a note here, since this mode starts the program from where it stands, which may well be
    // a build tree.
    if (Status safe = checkOnlyRootCanChange(unit.program, host.trustedTop); !safe) {
      err << "Note: " << safe.error().text() << "; `service install` without --system=false installs a copy "
          << "that only root can change.\n";
    }
  }
  VELON_TRY(writeFileAtomic(unitFile, unitText(unit), 0644,
                            {.write = "write " + unitFile, .secure = {}, .replace = "replace " + unitFile}));
  out << "Wrote " << unitFile << " (starts " << unit.program << ").\n";
  if (!systemChanges) return {};
  // systemd reads the new or changed unit file only after this, so it has to come before enable.
  VELON_TRY_WRAP(runChecked(host, "systemctl", {"daemon-reload"}), "reload systemd");
  // On failure checkRunning is called for the status output it prints; its own result is dropped,
  // as the error from the start says more.
  if (Status started = runChecked(host, "systemctl", {"enable", "--now", kServiceName}); !started) {
    (void)checkRunning(host, out, err);
    return fail(Error::wrapWithTrailer(started.error(), "start the relay service", journalHint()));
  }
  // A start that succeeded is not the last word: the relay may have stopped since.
  return checkRunning(host, out, err);
}

// The order matters: the service is stopped and disabled while its unit file is still there, and
// systemd reloads once the file is gone.
Status uninstall(const std::string& unitFile, bool systemChanges, std::ostream& out, const ServiceHost& host) {
  bool present = VELON_TRY(pathExists(unitFile));
  if (!present) return fail("the relay service is not installed (" + unitFile + " does not exist)");
  if (systemChanges) {
    // A unit that systemd never loaded cannot be disabled; the file goes all the same.
    (void)host.run("systemctl", {"disable", "--now", kServiceName});
  }
  VELON_TRY(removeFile(unitFile));
  out << "Removed " << unitFile << ".";
  if (systemChanges) {
    VELON_TRY_WRAP(runChecked(host, "systemctl", {"daemon-reload"}), "reload systemd");
    const std::filesystem::path copy = std::filesystem::path(host.programDir) / "velon-relay";
    // There may be no copy, for instance when the unit was written with --system=false.
    if (VELON_TRY(pathExists(copy))) {
      VELON_TRY(removeFile(copy));
      std::error_code ignored;
      std::filesystem::remove(host.programDir, ignored);  // only when empty
      out << " Removed " << copy.string() << ".";
    }
    out << " The user " << kServiceUser << " stays; remove it with: userdel " << kServiceUser;
  }
  out << "\n";
  return {};
}

// Whether the service could start with these options: for the package's scripts, and for an
// operator after editing the options file.
Status check(const std::vector<std::string>& runArgs, std::ostream& out, std::ostream& err, const ServiceHost& host) {
  // The same two steps as in install, but nothing on the machine is changed. With the default host
  // it needs root, because denialFor takes on the service user's identity.
  RunOptions options = VELON_TRY(serviceOptions(runArgs, err));
  VELON_TRY(checkServiceCanRead(options, host));
  out << "The relay's options are complete, and the service user can read its files.\n";
  return {};
}

// Only parses the options: it does not ask for a transport, absolute paths or readable files, so
// it needs neither root nor the service user.
Status limits(const std::vector<std::string>& runArgs, std::ostream& out, std::ostream& err, const ServiceHost& host) {
  RunOptions options = VELON_TRY_WRAP(parseRunOptions(runArgs, err, "run"), "check the relay's options");
  out << limitsDropInText(unitLimitsFor(capsOf(options, host)));
  return {};
}

}  // namespace

// A non-zero exit code is still a result, left to the caller to judge; only a failed run or a
// missed deadline is an error.
Result<platform::ProcessResult> runSystemProgram(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessResult result = VELON_TRY(platform::runProcess(program, args, kSystemProgramDeadline));
  if (result.timedOut) return fail(program + " did not finish in time");
  return result;
}

// Returns 0 on success or when help was asked for, 1 when the command failed, and 2 for wrong
// usage.
int serviceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const ServiceHost& host) {
  const std::vector<std::string> commands = {"install", "uninstall", "check", "limits"};
  if (args.empty() || std::find(commands.begin(), commands.end(), args[0]) == commands.end()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args[0];
  std::string unitFile = kDefaultUnitFile;
  bool systemChanges = true;
  FlagSet flags("velon-relay service " + command, err);
  // check and limits get no flags of their own, as they neither write a unit nor change the
  // system.
  if (command == "install" || command == "uninstall") {
    flags.addString("unit-file", &unitFile, "where the systemd unit is written");
    flags.addBool("system", &systemChanges,
                  "create the user, install the program and run systemctl (false: write the unit file only)");
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto left = flags.parse(rest);
  if (!left) return is(left.error(), kHelpRequested) ? 0 : 2;
  // What is left after the flags is the relay's run options, which uninstall has no use for.
  if (command == "uninstall" && !left->empty()) {
    err << "velon-relay service uninstall: unexpected argument \"" << left->front() << "\"\n";
    return 2;
  }
  // The last branch stands for limits, because other names were turned away above. A name added to
  // that list needs its own branch here, or it would run limits.
  Status status = command == "install"     ? install(unitFile, systemChanges, *left, out, err, host)
                  : command == "uninstall" ? uninstall(unitFile, systemChanges, out, host)
                  : command == "check"     ? check(*left, out, err, host)
                                           : limits(*left, out, err, host);
  if (!status) {
    err << "Error: " << status.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velon::relay
