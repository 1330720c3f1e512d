#pragma once
// Stand-ins for the system calls of an installation that tests must not make for real:
// systemctl on Linux, local groups and net on Windows (Wine has neither).

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#ifdef _WIN32
#include <windows.h>

#include <functional>
#endif
#include "service/manager.h"
#include "state/support.h"

// Asserts that a Status or Result holds no error, showing the error's text when it does.
#define ASSERT_OK(expr)                                    \
  do {                                                     \
    auto&& velon_ok_ = (expr);                             \
    ASSERT_TRUE(velon_ok_) << velon_ok_.error().text();    \
  } while (0)

namespace velon::service::testing {

using Calls = std::vector<std::vector<std::string>>;

// Holds rules like the firewall does (names may repeat) and records every change.
struct FakeFirewall final : Firewall {
  std::vector<FirewallRule> rules;
  std::vector<std::string> calls;
  std::optional<Error> cannotList, cannotAdd;

  Result<std::vector<FirewallRule>> rulesOfGroup(std::string_view grouping) override {
    if (cannotList) return fail(*cannotList);
    std::vector<FirewallRule> found;
    for (const FirewallRule& r : rules) {
      if (r.grouping == grouping) found.push_back(r);
    }
    return found;
  }
  Status add(const FirewallRule& rule) override {
    calls.push_back("add " + rule.name);
    if (cannotAdd) return fail(*cannotAdd);
    rules.push_back(rule);
    return {};
  }
  Status remove(const std::string& name) override {
    calls.push_back("remove " + name);
    auto it = std::find_if(rules.begin(), rules.end(), [&](const FirewallRule& r) { return r.name == name; });
    if (it != rules.end()) rules.erase(it);
    return {};
  }
};

// The system PATH value in memory; counts the writes.
struct FakePath final : SystemPath {
  StoredPath stored;
  int writes = 0;
  Result<StoredPath> read() override { return stored; }
  Status write(const StoredPath& path) override {
    ++writes;
    stored = path;
    return {};
  }
};

#ifndef _WIN32
// Records every systemctl call; answers from a table keyed by the first argument (exit 0 and
// no output when absent).
struct FakeSystemctl {
  Calls calls;
  std::map<std::string, platform::ProcessResult> answers;
  std::optional<Error> cannotStart;

  Result<platform::ProcessResult> operator()(const std::vector<std::string>& args) {
    calls.push_back(args);
    if (cannotStart) return fail(*cannotStart);
    auto it = answers.find(args.empty() ? "" : args[0]);
    if (it == answers.end()) return platform::ProcessResult{};
    return it->second;
  }
};

// A machine in a temporary folder: unit folder, program folder, state directory and the
// program that gets installed.
struct LinuxMachine {
  state::testing::TempDir root;
  std::string unitDir = root.text("systemd");
  std::string programDir = root.text("lib/velon-companion");
  std::string stateDir = root.text("var/lib/velon-companion");
  std::string program = root.text("build/velon-companion");
  std::shared_ptr<FakeSystemctl> systemctl = std::make_shared<FakeSystemctl>();
  bool isRoot = true;
  std::ostringstream out;

  LinuxMachine() {
    std::filesystem::create_directories(root.path() / "systemd");
    std::filesystem::create_directories(root.path() / "build");
    state::testing::writeText(program, "#!/bin/false\nthe program\n");
  }

  Manager manager() {
    Platform p;
    p.out = &out;
    p.runningExecutable = [this]() -> Result<std::string> { return program; };
    p.isAdministrator = [this]() -> Result<bool> { return isRoot; };
    p.systemctl = [s = systemctl](const std::vector<std::string>& args) { return (*s)(args); };
    p.unitDirectory = unitDir;
    p.programDirectory = programDir;
    return Manager(p);
  }
  std::string unitPath() const { return unitDir + "/velon-companion.service"; }
  std::string installedProgram() const { return programDir + "/velon-companion"; }
};
#else
// Local accounts as a table: Wine has no local groups and its net knows no "localgroup".
// "localgroup GROUP /add ..." creates the group here unless told to fail; every net call is
// recorded.
class FakeAccounts final : public Accounts {
 public:
  std::map<std::string, Account> accounts;
  std::string current = "HOST\\alice";
  Calls netCalls;
  std::optional<Error> netCannotStart;
  platform::ProcessResult netResult;  // exit 0 by default
  std::string groupSidOnCreate = "S-1-5-21-7-7-7-1010";
  bool createsGroup = true;
  std::map<std::string, Error> lookupErrors;  // lookups that fail for another reason than absence

  Result<Account> lookup(const std::string& name) override {
    if (auto error = lookupErrors.find(name); error != lookupErrors.end()) return fail(error->second);
    auto it = accounts.find(name);
    if (it == accounts.end()) return fail(Error::fromWin32(1332, "look up " + name));
    return it->second;
  }
  Result<std::string> currentUser() override { return current; }
  Result<platform::ProcessResult> net(const std::vector<std::string>& args) override {
    netCalls.push_back(args);
    if (netCannotStart) return fail(*netCannotStart);
    if (netResult.exitCode == 0 && createsGroup && args.size() == 4 && args[0] == "localgroup" && args[2] == "/add") {
      accounts[args[1]] = Account{groupSidOnCreate, false};
    }
    return netResult;
  }
};

// Waits until the service manager starts or stops nothing: under Wine the first program of a
// session brings the system services up, and a start meanwhile can time out.
inline void waitForQuietServiceManager() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return;
  std::vector<BYTE> buffer(1 << 17);
  for (int quiet = 0, round = 0; quiet < 2 && round < 600; ++round) {
    DWORD needed = 0, count = 0, resume = 0;
    bool busy = false;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL,
                              buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr)) {
      auto* services = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      for (DWORD i = 0; i < count; ++i) {
        DWORD state = services[i].ServiceStatusProcess.dwCurrentState;
        busy = busy || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
      }
    }
    quiet = busy ? 0 : quiet + 1;
    Sleep(100);
  }
  CloseServiceHandle(manager);
}

// The program installed as the service in tests: velon-service-fixture beside the running
// test program.
inline std::string fixtureProgram() {
  auto self = runningExecutable();
  if (!self) return {};
  return pathToUtf8(pathFromUtf8(*self).parent_path() / "velon-service-fixture.exe");
}

// A machine in a temporary folder: %ProgramFiles% points into it, and the state directory
// is below it. The service manager and the registry are the real ones.
struct WindowsMachine {
  state::testing::TempDir root;
  state::testing::ScopedEnv programFiles{"ProgramFiles", root.text("Program Files")};
  state::testing::ScopedEnv sudoUser{"SUDO_USER", std::nullopt};
  std::string stateDir = root.text("ProgramData\\Velon Companion");
  std::string program = fixtureProgram();
  FakeAccounts accounts;
  bool elevated = true;
  std::ostringstream out;
  std::vector<std::string> accessLists;  // every list given to the state directory
  // How an existing state directory looks (Wine keeps no owners or lists of its own): by
  // default as an earlier installation leaves it.
  FolderSecurity existingFolder{true, false, "S-1-5-32-544", true};
  std::optional<Error> folderUnreadable;
  std::function<velon::Status(SC_HANDLE)> describe = describeService;
  // Wine's firewall takes rules and reads none back; the PATH is the prefix's to keep.
  FakeFirewall firewall;
  FakePath systemPath;

  WindowsMachine() {
    accounts.accounts["HOST\\alice"] = Account{"S-1-5-21-7-7-7-1001", false};
    waitForQuietServiceManager();
  }
  Manager manager(StopTiming stop = {}) {
    Platform p;
    p.out = &out;
    p.runningExecutable = [this]() -> Result<std::string> { return program; };
    p.isAdministrator = [this]() -> Result<bool> { return elevated; };
    p.accounts = &accounts;
    p.stop = stop;
    p.protectDirectory = [this](const std::string& dir, const std::string& sddl) {
      accessLists.push_back(sddl);
      return protectStateDirectory(dir, sddl);
    };
    p.folderSecurity = [this](const std::string& dir) -> Result<std::optional<FolderSecurity>> {
      if (folderUnreadable) return fail(*folderUnreadable);
      if (!std::filesystem::exists(pathFromUtf8(dir))) return std::nullopt;
      return existingFolder;
    };
    p.describeService = [this](SC_HANDLE service) { return describe(service); };
    p.firewall = &firewall;
    p.systemPath = &systemPath;
    return Manager(p);
  }
  std::string installedProgram() const { return root.text("Program Files\\Velon Companion\\velon-companion.exe"); }
  std::string logPath() const { return stateDir + "\\velon-companion.log"; }
  void mark(const char* name) { state::testing::writeText(pathFromUtf8(stateDir) / name, ""); }
};
#endif

}  // namespace velon::service::testing
