// `velon-relay service install|uninstall|check|limits` with the unit file and the installed
// program in a temporary folder, the service user's access played, and the system programs
// recorded and answered instead of run: tests never touch /etc, /usr/local or systemd, and
// cannot start units.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "core/service_unit.h"
#include "service_command.h"
#include "support/child_process.h"

namespace velon::relay {
namespace {

// Drives serviceCommand through a ServiceHost whose paths lie in a temporary folder and whose
// callbacks replace the system programs and the access check. A test sets the canned answers, runs
// a command through service() or install(), then looks at the exit status, the two output streams,
// the unit file and the recorded calls. The streams are emptied before each command, but the
// recorded calls pile up until a test clears them. The last test also has systemd-analyze score
// the written unit, when that program is there.
constexpr std::uint64_t kMiB = 1ull << 20;

class ServiceCommand : public ::testing::Test {
 protected:
  // The program starts out in build/, while lib/velon-relay is where an install should put its
  // copy, so the two can be told apart. The core count is fixed at 4 to make the thread limits the
  // same on every machine.
  ServiceCommand() : dir_(std::filesystem::temp_directory_path() / ("velon-relay-unit-" + toHex(*randomBytes(6)))) {
    std::filesystem::create_directories(dir_ / "build");
    ::chmod(dir_.c_str(), 0755);
    EXPECT_TRUE(writeFile(program(), "the program's bytes", 0755));
    host_.programFile = program();
    host_.programDir = (dir_ / "lib" / "velon-relay").string();
    host_.trustedTop = dir_.string();
    host_.cpuCount = 4;
    // The call is recorded before any answer is chosen, so failed calls show up too. An exact
    // match in answers_ wins, then the missing user, and whatever is left gets a default result,
    // which the installs below take as success.
    host_.run = [this](const std::string& name, const std::vector<std::string>& a) -> Result<platform::ProcessResult> {
      std::string call = name;
      for (const auto& word : a) call += " " + word;
      calls_.push_back(call);
      if (auto answer = answers_.find(call); answer != answers_.end()) return answer->second;
      // getent exits with 2 when the name is not in the database, which is how the install learns
      // that it must create the user.
      if (name == "getent" && !userExists_) return platform::ProcessResult{.exitCode = 2, .timedOut = false, .output = {}};
      return platform::ProcessResult{};
    };
    // The lookup goes by the file asked about, not by the path that stops the user: a denial
    // stored under the key file may name the folder above it.
    host_.denial = [this](const std::string& user, const std::string& file) -> Result<std::optional<AccessDenial>> {
      EXPECT_EQ(user, "velon-relay");
      if (auto denied = denials_.find(file); denied != denials_.end()) return std::optional(denied->second);
      return std::optional<AccessDenial>{};
    };
  }
  ~ServiceCommand() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int service(std::vector<std::string> args) {
    // Without this, a search for a complaint could find the text of an earlier command in the same
    // test.
    out_.str({});
    err_.str({});
    return serviceCommand(args, out_, err_, host_);
  }
  // Words before the bare -- belong to install, and those after it are options for the relay's own
  // run command.
  int install(std::vector<std::string> runArgs) {
    std::vector<std::string> args = {"install", "--unit-file", unitFile(), "--"};
    args.insert(args.end(), runArgs.begin(), runArgs.end());
    return service(args);
  }

  std::string unitFile() const { return (dir_ / "velon-relay.service").string(); }
  std::string program() const { return (dir_ / "build" / "velon-relay").string(); }
  std::string installedProgram() const { return host_.programDir + "/velon-relay"; }
  // A missing unit file reads as empty text. A test that expects a line to be absent should
  // therefore check first that the file exists.
  std::string unit() const { return readFile(unitFile()).value_or(""); }

  static const std::vector<std::string> kTlsArgs;

  std::filesystem::path dir_;
  ServiceHost host_;
  std::ostringstream out_, err_;
  // One string for each call, the name and its arguments joined by single spaces. The keys of
  // answers_ must be spelled the same way, down to the order of the options.
  std::vector<std::string> calls_;
  std::map<std::string, platform::ProcessResult> answers_;
  // Keyed by the file whose access is asked about; a file without an entry counts as readable.
  std::map<std::string, AccessDenial> denials_;
  bool userExists_ = false;
};

// These files need not exist, because denials_ decides whether the service user can read them. No
// port is given, so the relay's default applies.
const std::vector<std::string> ServiceCommand::kTlsArgs = {"--hostname", "relay.example.com", "--cert",
                                                           "/etc/relay/cert.pem", "--key", "/etc/relay/key.pem"};

TEST_F(ServiceCommand, InstallCopiesTheProgramWritesTheUnitCreatesTheUserAndStartsIt) {
  ASSERT_EQ(install(kTlsArgs), 0) << err_.str();
  // The unit starts a copy that only root can change, not the file it was started from.
  EXPECT_NE(unit().find("ExecStart=" + installedProgram() +
                        " run --hostname relay.example.com --cert /etc/relay/cert.pem --key /etc/relay/key.pem\n"),
            std::string::npos)
      << unit();
  EXPECT_EQ(readFile(installedProgram()).value_or(""), "the program's bytes");
  EXPECT_EQ(std::filesystem::status(installedProgram()).permissions(), std::filesystem::perms(0755));
  // Binding a port below 1024 takes this capability when the process is not root.
  EXPECT_NE(unit().find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos) << "port 443";
  // The whole list is compared, so order counts: the user exists before the unit starts, systemd
  // rereads its units before it is told to enable this one, and the state is asked for last.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "getent passwd velon-relay",
                        "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin velon-relay",
                        "systemctl daemon-reload", "systemctl enable --now velon-relay",
                        "systemctl is-active velon-relay"}));
  EXPECT_NE(out_.str().find("The relay service is running."), std::string::npos) << out_.str();

  // Again, from the installed copy itself: it stays.
  calls_.clear();
  userExists_ = true;
  // Source and target are now the same file. A plain copy could empty it before reading it, so the
  // bytes are compared again below.
  host_.programFile = installedProgram();
  ASSERT_EQ(install(kTlsArgs), 0) << err_.str();
  EXPECT_EQ(readFile(installedProgram()).value_or(""), "the program's bytes");
  EXPECT_EQ(calls_.front(), "getent passwd velon-relay");
  EXPECT_NE(calls_[1], "useradd") << "the user exists";

  calls_.clear();
  ASSERT_EQ(service({"uninstall", "--unit-file", unitFile()}), 0) << err_.str();
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_FALSE(std::filesystem::exists(host_.programDir)) << "the copy and its folder go with the unit";
  // The exact list also shows that uninstalling leaves the service user in place, as no call
  // removes it. The unit is stopped and disabled before systemd rereads its files.
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl disable --now velon-relay", "systemctl daemon-reload"}));
  // The first uninstall took the unit file away, so a repeat is an error and not a silent success.
  EXPECT_EQ(service({"uninstall", "--unit-file", unitFile()}), 1);
  EXPECT_NE(err_.str().find("not installed"), std::string::npos) << err_.str();
}

TEST_F(ServiceCommand, WritesOnlyTheFileWhenToldAndRefusesBadRunOptions) {
  struct Case {
    std::vector<std::string> runArgs;
    int status;
    std::string complaint;
  };
  // Each refused case should fail for the one reason it names. The paths under /home, /root and
  // /tmp are absolute, for example, so they get past that rule and reach the one about the
  // sandbox.
  for (const Case& c : std::vector<Case>{
           {{"--hostname", "r.example", "--plain", "--port", "8080"}, 0, ""},
           {{"--hostname", "r.example"}, 1, "--plain"},  // neither TLS files nor --plain
           {{"--hostname", "r.example", "--plain", "--port", "99999"}, 1, "--port"},
           {{"--hostname", "r.example", "--plain", "--no-such-option"}, 1, "no-such-option"},
           {{"--hostname", "r.example", "--cert", "cert.pem", "--key", "/etc/relay/key.pem"}, 1, "absolute"},
           // What the unit's sandbox hides from the service.
           {{"--hostname", "r.example", "--cert", "/home/me/cert.pem", "--key", "/etc/relay/key.pem"}, 1, "ProtectHome"},
           {{"--hostname", "r.example", "--cert", "/etc/cert.pem", "--key", "/root/key.pem"}, 1, "ProtectHome"},
           {{"--hostname", "r.example", "--cert", "/etc/cert.pem", "--key", "/tmp/../tmp/key.pem"}, 1, "PrivateTmp"},
           {{"--hostname", "r.example", "--plain", "--port-file", "/run/port"}, 1, "writes no file"},
       }) {
    // --system=false stands before the bare --, since it is an option of install and not of the
    // relay.
    std::vector<std::string> args = {"install", "--unit-file", unitFile(), "--system=false", "--"};
    args.insert(args.end(), c.runArgs.begin(), c.runArgs.end());
    SCOPED_TRACE(c.runArgs.back());
    EXPECT_EQ(service(args), c.status) << err_.str();
    EXPECT_NE(err_.str().find(c.complaint), std::string::npos) << err_.str();
    // A refused command must leave no unit behind, not even a partly written one.
    EXPECT_EQ(std::filesystem::exists(unitFile()), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(unit().find("AmbientCapabilities"), std::string::npos) << "port 8080 needs no capability";
      EXPECT_NE(unit().find("ExecStart=" + program() + " run "), std::string::npos) << "--system=false copies nothing";
      // The file has to go before the next case, which expects to find none after its own refusal.
      std::filesystem::remove(unitFile());
    }
  }
  // The calls are not cleared anywhere in this test, so this covers the accepted case as well as
  // the refused ones.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(std::filesystem::exists(host_.programDir));
}

TEST_F(ServiceCommand, RefusesAProgramFolderAnyoneButRootCanChange) {
  // Giving the folder away and taking it back shows whether a second user ID can be used at all,
  // before any case depends on it.
  if (::chown(dir_.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "this namespace has no second user ID";
  // The folder is also the trusted top, so root must own it again, or the cases would start from a
  // folder that is already spoiled.
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
    std::string complaint;
  };
  // The group case changes the group as well as the mode, because a folder that root's own group
  // may write to is accepted.
  for (const Case& c : std::vector<Case>{
           {"writable by all", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, "writable by every user"},
           {"writable by a group",
            [](const std::string& d) {
              ::chown(d.c_str(), 0, 65534);
              ::chmod(d.c_str(), 0775);
            },
            "writable by the group"},
           {"another user's",
            [](const std::string& d) { ::chown(d.c_str(), 65534, 0); },
            "not root"},
       }) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new folder with mode 0755, so the owner or mode set by the one
    // before does not carry over.
    std::filesystem::remove_all(dir_ / "lib");
    std::filesystem::create_directories(dir_ / "lib");
    ::chmod((dir_ / "lib").c_str(), 0755);
    c.spoil((dir_ / "lib").string());  // the folder above the program's own
    calls_.clear();
    EXPECT_EQ(install(kTlsArgs), 1);
    EXPECT_NE(err_.str().find(c.complaint), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find((dir_ / "lib").string()), std::string::npos) << "names the folder: " << err_.str();
    EXPECT_NE(err_.str().find("could replace the program"), std::string::npos) << err_.str();
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_FALSE(std::filesystem::exists(installedProgram()));
    // Only systemctl is ruled out. Looking up or creating the user is not held against the
    // install, but nothing may be reloaded or started after a refusal.
    EXPECT_TRUE(std::none_of(calls_.begin(), calls_.end(), [](const std::string& call) { return call.starts_with("systemctl"); }));
  }
}

TEST_F(ServiceCommand, RefusesFilesTheServiceUserCannotReadAndSaysHowToLetIt) {
  struct Case {
    AccessDenial denial;
    std::string expected;
  };
  // The advice depends on what stopped the user: a folder needs x to be entered, a file needs r to
  // be read, and a file that does not exist gets no setfacl line.
  for (const Case& c : std::vector<Case>{
           {{"/etc/relay", true, EACCES}, "it may not enter the folder /etc/relay (Permission denied). Let it in, e.g. "
                                          "with: setfacl -m u:velon-relay:x /etc/relay"},
           {{"/etc/relay/key.pem", false, EACCES}, "Permission denied. Let it read the file, e.g. with: setfacl -m "
                                                   "u:velon-relay:r /etc/relay/key.pem"},
           {{"/etc/relay/key.pem", false, ENOENT}, "/etc/relay/key.pem does not exist"},
       }) {
    SCOPED_TRACE(c.expected);
    // In the first case the entry is stored under the key file though it names /etc/relay: the
    // question is about the key, the answer is where the way to it ends.
    denials_ = {{"/etc/relay/key.pem", c.denial}};
    calls_.clear();
    EXPECT_EQ(install(kTlsArgs), 1);
    EXPECT_NE(err_.str().find("the service user velon-relay cannot read the key /etc/relay/key.pem: " + c.expected),
              std::string::npos)
        << err_.str();
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_TRUE(std::none_of(calls_.begin(), calls_.end(), [](const std::string& call) { return call.starts_with("systemctl"); }));

    // check has to reach the same verdict as install from the same options, without a unit file
    // being named.
    EXPECT_EQ(service({"check", "--", "--hostname", "r.example", "--cert", "/etc/relay/cert.pem", "--key",
                       "/etc/relay/key.pem"}),
              1);
    EXPECT_NE(err_.str().find(c.expected), std::string::npos) << err_.str();
  }
  // With the denial gone the same command passes, which shows that the denial alone caused the
  // refusals above.
  denials_.clear();
  EXPECT_EQ(service({"check", "--", "--hostname", "r.example", "--cert", "/etc/relay/cert.pem", "--key",
                     "/etc/relay/key.pem"}),
            0)
      << err_.str();
  EXPECT_EQ(service({"check", "--", "--hostname", "r.example"}), 1) << "no certificate, no --plain";
}

TEST_F(ServiceCommand, TheMeshKeyFileIsCheckedLikeTheTlsKey) {
  std::vector<std::string> args = kTlsArgs;
  args.insert(args.end(), {"--mesh-with", "relay.example.com,b.example.com", "--mesh-key-file", "/etc/relay/mesh.key"});
  // Only the mesh key is denied. The certificate and the TLS key stay readable, so the message has
  // to name this file.
  denials_ = {{"/etc/relay/mesh.key", {"/etc/relay/mesh.key", false, EACCES}}};
  EXPECT_EQ(install(args), 1);
  EXPECT_NE(err_.str().find("the service user velon-relay cannot read the mesh key file /etc/relay/mesh.key"),
            std::string::npos)
      << err_.str();
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  denials_.clear();
  // With no denials left, these two are refused for the path alone: one is relative, the other
  // lies in /tmp, which the unit's sandbox hides.
  for (const auto& [file, expected] : std::vector<std::pair<std::string, std::string>>{
           {"mesh.key", "give mesh.key as an absolute path"},
           {"/tmp/mesh.key", "the service cannot see /tmp/mesh.key"}}) {
    std::vector<std::string> bad = kTlsArgs;
    bad.insert(bad.end(), {"--mesh-with", "relay.example.com,b.example.com", "--mesh-key-file", file});
    std::vector<std::string> check = {"check", "--"};
    check.insert(check.end(), bad.begin(), bad.end());
    EXPECT_EQ(service(check), 1) << file;
    EXPECT_NE(err_.str().find(expected), std::string::npos) << err_.str();
  }
  // The original arguments, with the mesh key under /etc/relay, now pass, so the mesh options
  // themselves were not the trouble.
  std::vector<std::string> check = {"check", "--"};
  check.insert(check.end(), args.begin(), args.end());
  EXPECT_EQ(service(check), 0) << err_.str();
}

TEST_F(ServiceCommand, ShowsWhatSystemdSaysWhenTheRelayDoesNotRun) {
  const std::string status =
      "× velon-relay.service - Velon relay\n     Active: failed (Result: exit-code)\n"
      "velon-relay[812]: Error: listen on 0.0.0.0:443: Address already in use\n";
  struct Case {
    const char* what;
    std::map<std::string, platform::ProcessResult> answers;
  };
  // In the second case the enable call has no entry and so succeeds. The failure shows only when
  // is-active exits with 3, so a good exit from the start alone must not count as running.
  for (const Case& c : std::vector<Case>{
           {"the start fails",
            {{"systemctl enable --now velon-relay", {.exitCode = 1, .timedOut = false, .output = "Job failed"}},
             {"systemctl is-active velon-relay", {.exitCode = 3, .timedOut = false, .output = "failed\n"}}}},
           {"it ends after its start",
            {{"systemctl is-active velon-relay", {.exitCode = 3, .timedOut = false, .output = "activating\n"}}}},
       }) {
    SCOPED_TRACE(c.what);
    answers_ = c.answers;
    // Added after the assignment above, which replaces the whole map. If the command asked for the
    // status in other words, it would get the default result and the text would not turn up.
    answers_["systemctl status --no-pager --full --lines=20 velon-relay"] = {.exitCode = 3, .timedOut = false,
                                                                            .output = status};
    EXPECT_EQ(install(kTlsArgs), 1);
    EXPECT_NE(err_.str().find(status), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("journalctl -u velon-relay"), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str().find("is running"), std::string::npos) << out_.str();
  }
}

// The limits follow the budget and threads the relay will really run with: from its command
// line, from its options file (as the package's generator reads it), the command line winning.
TEST_F(ServiceCommand, TheLimitsFollowTheBudgetAndThreadsOfTheOptionsAndTheirFile) {
  const std::string file = (dir_ / "options").string();
  const std::string budget = std::to_string(128 * kMiB);
  const std::vector<std::string> fileArgs = {"--options-file", file};
  // The first list is taken by value and extended, so the shared fileArgs stays as it is for the
  // other cases.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::string fileText;  // written to `file` first
    std::vector<std::string> args;
    std::uint64_t memoryMax;
    int tasksMax;
  };
  // Ten clients at 64 KiB each come to 655360 bytes, the same in every case because each sets
  // --max-clients 10.
  const std::uint64_t clients = 10 * 64 * 1024;
  // Tasks are two for each thread plus 16: 3 threads give 22, 6 give 28, and 0 falls back to the 4
  // cores and gives 24. Memory is the budget, the clients and 64 MiB; a 128 MiB budget gives
  // 201981952 bytes. Without a budget option, 256 MiB is used.
  for (const Case& c : std::vector<Case>{
           {"the command line", "", {"--max-clients", "10", "--memory-budget-bytes", budget, "--threads", "3"},
            128 * kMiB + clients + 64 * kMiB, 22},
           {"--threads 0 counts the cores", "", {"--max-clients", "10", "--threads", "0"},
            256 * kMiB + clients + 64 * kMiB, 24},
           {"the options file", "--max-clients 10\n--memory-budget-bytes " + budget + "\n--threads 1\n", fileArgs,
            128 * kMiB + clients + 64 * kMiB, 18},
           {"the command line after the file", "--max-clients 10\n--memory-budget-bytes " + budget + "\n--threads 1\n",
            with(fileArgs, {"--threads", "6", "--memory-budget-bytes", std::to_string(512 * kMiB)}),
            512 * kMiB + clients + 64 * kMiB, 28},
           {"the file's commented lines change nothing", "#--memory-budget-bytes 1\n#--threads 9\n--max-clients 10\n",
            fileArgs, 256 * kMiB + clients + 64 * kMiB, 24},
       }) {
    SCOPED_TRACE(c.what);
    // The file is written anew for each case, so no options are left over from the one before. The
    // host name goes in even when the case does not read the file.
    ASSERT_TRUE(writeFile(file, c.fileText + "--hostname r.example\n", 0644));
    std::vector<std::string> args = {"limits", "--"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases that begin with the options file get the host name from it; the others need it on the
    // command line. Neither kind gives certificates or --plain, which limits does without though
    // check insists on them.
    if (c.args.front() != "--options-file") args = with(args, {"--hostname", "r.example"});
    EXPECT_EQ(service(args), 0) << err_.str();
    EXPECT_NE(out_.str().find("[Service]\nMemoryMax=" + std::to_string(c.memoryMax) +
                              "\nTasksMax=" + std::to_string(c.tasksMax) + "\n"),
              std::string::npos)
        << out_.str();
  }

  // The unit `service install` writes, likewise.
  ASSERT_EQ(install({"--hostname", "r.example", "--plain", "--port", "8080", "--max-clients", "10",
                     "--memory-budget-bytes", budget, "--threads", "2"}),
            0)
      << err_.str();
  // Two threads make 2 * 2 + 16 = 20 tasks. The line breaks in the search text pin whole lines, so
  // a longer number would not match.
  EXPECT_NE(unit().find("\nMemoryMax=" + std::to_string(128 * kMiB + clients + 64 * kMiB) + "\nTasksMax=20\n"),
            std::string::npos)
      << unit();
}

// The unit's sandbox and limits, and the score systemd gives it.
TEST_F(ServiceCommand, TheUnitIsHardenedAndItsLimitsFollowTheRelaysCaps) {
  ASSERT_EQ(install({"--hostname", "r.example", "--plain", "--port", "8080", "--max-clients", "1000"}), 0) << err_.str();
  std::string text = unit();
  // Each line is searched for with a line break on both sides. CapabilityBoundingSet= therefore
  // matches only when nothing follows the equals sign, which leaves the service no capabilities;
  // port 8080 needs none.
  for (const char* line :
       {"Type=notify", "RestrictNamespaces=yes", "SystemCallFilter=@system-service", "SystemCallFilter=setpriority",
        "SystemCallArchitectures=native",
        "LockPersonality=yes", "MemoryDenyWriteExecute=yes", "RestrictRealtime=yes", "RestrictSUIDSGID=yes",
        "ProtectKernelLogs=yes", "ProtectClock=yes", "ProtectHostname=yes", "ProtectProc=invisible", "UMask=0077",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "CapabilityBoundingSet=", "RestartPreventExitStatus=2"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << " missing from\n" << text;
  }
  // 256 MiB of queues, 1000 clients of 64 KiB, 64 MiB for the program; two threads for each of
  // 4 cores, and 16.
  EXPECT_NE(text.find("\nMemoryMax=" + std::to_string(256 * kMiB + 1000 * 64 * 1024 + 64 * kMiB) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nTasksMax=24\n"), std::string::npos) << text;

  EXPECT_EQ(service({"limits", "--", "--hostname", "r.example", "--max-clients", "10"}), 0) << err_.str();
  // The 320 MiB are the 256 for queues and the 64 for the program taken together; only the
  // clients' share shrinks, from 1000 to 10.
  EXPECT_NE(out_.str().find("[Service]\nMemoryMax=" + std::to_string(320 * kMiB + 10 * 64 * 1024) + "\nTasksMax=24\n"),
            std::string::npos)
      << out_.str();

  // The checks above have run by now, so a machine without the program skips only the score.
  if (!testsupport::programOnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed: no score";
  std::string report = (dir_ / "report").string();
  // A shell is used for the redirection, which puts both output streams into one file to read
  // back. The offline mode makes systemd-analyze judge the unit file itself, so nothing has to be
  // installed.
  std::string command = "systemd-analyze security --offline=yes " + unitFile() + " >" + report + " 2>&1";
  ASSERT_EQ(testsupport::runProgram({"sh", "-c", command}), 0) << readFile(report).value_or("");
  std::smatch score;
  std::string output = readFile(report).value_or("");
  // The pattern steps over the unit's name up to the colon and captures the number. The match is
  // asserted first because std::stod throws on text without one.
  ASSERT_TRUE(std::regex_search(output, score, std::regex("Overall exposure level for [^:]*: ([0-9.]+)"))) << output;
  // A lower score means less exposure, so this is a ceiling: loosening the sandbox can push the
  // unit over it.
  EXPECT_LE(std::stod(score[1]), 1.5) << output;
}

}  // namespace
}  // namespace velon::relay
