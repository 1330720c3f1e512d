#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <iostream>

#include "base/env.h"
#include "base/file.h"
#include "base/os_handles.h"
#include "service/access_list.h"
#include "service/apps_list_windows.h"
#include "service/command_line.h"
#include "service/manager.h"
#include "service/names.h"
#include "service/purge_target.h"
#include "service/scm_windows.h"
#include "service/state_folder_windows.h"
#include "state/access.h"
#include "state/access_windows.h"
#include "state/control_token.h"
#include "state/paths.h"

namespace velon::service {

const Sentinel kNotInstalled{"the Velon Companion service is not installed"};

namespace {

constexpr std::string_view kGroup = state::kUsersGroup;

Result<bool> tokenIsElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(Error::lastSystemError("open process token"));
  UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return fail(Error::lastSystemError("read token elevation"));
  }
  return elevation.TokenIsElevated != 0;
}

// The installing user's name: --user, else SUDO_USER unless it is root, else the account
// running this command.
std::string installingUser(const std::string& user, Accounts& accounts) {
  if (!user.empty()) return user;
  std::string sudoUser = getEnv("SUDO_USER").value_or("");
  if (!sudoUser.empty() && sudoUser != "root") return sudoUser;
  return accounts.currentUser().value_or("");
}

// The installing user with their SID; none when the name does not resolve.
std::optional<std::pair<std::string, Account>> installingAccount(const std::string& user, Accounts& accounts) {
  std::string name = installingUser(user, accounts);
  if (name.empty()) return std::nullopt;
  auto account = accounts.lookup(name);
  if (!account) return std::nullopt;
  return std::make_pair(name, *account);
}

Status scheduleRemoval(const std::string& path) {
  if (!MoveFileExW(widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return wrap(Error::lastSystemError(), "remove " + path);
  }
  return {};
}

// Who can use the bridge when the group could not be made.
std::string withoutGroupNotice(const std::string& installer) {
  std::string who = installer.empty() ? "administrators" : "administrators, " + installer;
  return "Windows did not create the " + std::string(kGroup) + " group; only " + who +
         " and accounts that already had access can use the bridge.\n";
}

// The state directory when no earlier installation made what stands at its place: that is moved
// aside, with whatever someone may have put in it or still holds open, and the new folder has
// its protected list from the first moment.
Status replaceUntrustedDirectory(const std::string& dir, bool present, const std::string& sddl, std::ostream& out) {
  if (present) {
    std::string aside = VELON_TRY_WRAP(moveAside(dir, now()), "move aside " + dir + ", which no earlier installation made");
    out << "Moved " << dir << " aside to " << aside
        << ": no earlier installation made it, so nothing in it is used.\n";
  }
  if (auto made = createSecuredDirectory(dir, sddl); !made) return wrap(made.error(), "create " + dir);
  return {};
}

std::string programFolder(const std::string& exe) { return pathToUtf8(pathFromUtf8(exe).parent_path()); }

// The rules and the PATH entry of an installation: what a user needs to know is printed, a
// failure is a line with what to do instead, never a failed install.
void integrate(const Platform& p, const std::string& exe) {
  if (p.firewall != nullptr) {
    std::vector<FirewallRule> wanted = bridgeFirewallRules(exe);
    if (auto added = applyFirewallRules(*p.firewall, wanted)) {
      reportAddedRules(*p.out, *added);
    } else {
      reportRulesNotAdded(*p.out, added.error(), wanted);
    }
  }
  if (p.systemPath != nullptr) {
    std::string folder = programFolder(exe);
    if (auto added = addToSystemPath(*p.systemPath, folder); !added) {
      *p.out << "Couldn't add " << folder << " to the system PATH (" << added.error().text()
             << "); run velon-companion there by its full path.\n";
    } else if (*added) {
      *p.out << "Added " << folder << " to the system PATH: new consoles find velon-companion.\n";
    }
  }
}

void disintegrate(const Platform& p, const std::string& exe) {
  if (p.firewall != nullptr) {
    if (auto removed = removeFirewallRules(*p.firewall, bridgeFirewallRules(exe)); !removed) {
      *p.out << "Couldn't remove the Windows Firewall rules of Velon Companion (" << removed.error().text()
             << "); remove the rules of the group " << kFirewallGroup << " in Windows Defender Firewall.\n";
    } else if (*removed > 0) {
      *p.out << "Removed the Windows Firewall rules of Velon Companion.\n";
    }
  }
  if (p.systemPath != nullptr) {
    std::string folder = programFolder(exe);
    if (auto removed = removeFromSystemPath(*p.systemPath, folder); !removed) {
      *p.out << "Couldn't remove " << folder << " from the system PATH (" << removed.error().text() << ").\n";
    }
  }
}

}  // namespace

velon::Status describeService(SC_HANDLE service) {
  std::wstring description = widen(kDescription);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) return fail(Error::lastSystemError());
  return {};
}

Status protectStateDirectory(const std::string& dir, const std::string& sddl) {
  auto descriptor = state::descriptorFromSddl(sddl);
  if (!descriptor) return wrap(descriptor.error(), "build state directory permissions");
  std::wstring path = widen(dir);
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, descriptor->dacl, nullptr);
  if (rc != ERROR_SUCCESS) return wrap(Error::fromWin32(rc), "secure " + dir);
  return {};
}

Platform systemPlatform(std::ostream& out) {
  Platform p;
  p.out = &out;
  p.isAdministrator = tokenIsElevated;
  p.accounts = &systemAccounts();
  p.protectDirectory = protectStateDirectory;
  p.folderSecurity = readFolderSecurity;
  p.describeService = describeService;
  p.firewall = &systemFirewall();
  p.systemPath = &systemPath();
  return p;
}

Result<std::string> Manager::executablePath() const {
  // No guessing at another folder: the service must run from where the administrator's
  // system keeps programs.
  std::string programFiles = getEnv("ProgramFiles").value_or("");
  if (programFiles.empty()) return fail("find the program folder: %ProgramFiles% is not defined");
  return state::joinPath(state::joinPath(programFiles, "Velon Companion"), "velon-companion.exe");
}

velon::Status Manager::Prepare(const std::string& dir, const std::string& user) const {
  bool elevated = VELON_TRY(p_.isAdministrator());
  if (!elevated) return fail("changing the service needs administrator rights; run it from an Administrator terminal");

  if (auto manager = connectManager(SC_MANAGER_CONNECT)) {
    if (auto service = openService(manager->get(), SERVICE_STOP | SERVICE_QUERY_STATUS)) {
      stopService(service->get(), p_.stop);
    }
  }

  std::string exe = VELON_TRY(executablePath());
  VELON_TRY(copyExecutable(exe, p_.runningExecutable));
  removeOldSetupBundle(*p_.out);

  Accounts& accounts = *p_.accounts;
  if (!accounts.lookup(std::string(kGroup))) {
    auto created = accounts.net({"localgroup", std::string(kGroup), "/add", "/comment:" + std::string(kGroupComment)});
    std::string context = "create the " + std::string(kGroup) + " group";
    if (!created) return fail(Error::wrapWithTrailer(created.error(), context, ""));
    if (created->timedOut || created->exitCode != 0) {
      Error cause = created->timedOut ? Error("timed out") : platform::exitStatusError(created->exitCode);
      return fail(Error::wrapWithTrailer(std::move(cause), context, created->output));
    }
  }
  // A net that reports success without making the group (Wine has no local groups) leaves
  // the group out of the list: the list only narrows, so the system, the administrators and
  // the installing user keep their entries.
  auto group = accounts.lookup(std::string(kGroup));
  if (!group && !hasWin32Code(group.error(), ERROR_NONE_MAPPED)) {
    return wrap(group.error(), "find the " + std::string(kGroup) + " group");
  }

  auto found = p_.folderSecurity(dir);
  if (!found) return wrap(found.error(), "look at " + dir);
  bool earlier = *found && madeByAnInstall(**found);

  std::vector<std::string> sids;
  if (group) sids.push_back(group->sid);
  // Whoever an earlier installation let in keeps access: reinstalling must not lock out users
  // added then. Entries of a folder no installation made let in nobody.
  if (earlier) {
    if (auto users = state::DirectoryUsers(dir)) {
      for (const state::Sid& sid : *users) sids.push_back(sid.text());
    }
  }
  auto installer = installingAccount(user, accounts);
  if (installer && !installer->second.localSystem) {
    if (group) (void)accounts.net({"localgroup", std::string(kGroup), installer->first, "/add"});
    sids.push_back(installer->second.sid);
  }
  if (!group) *p_.out << withoutGroupNotice(installer && !installer->second.localSystem ? installer->first : "");
  std::string sddl = stateDirectorySddl(sortedUnique(std::move(sids)));
  if (!earlier) VELON_TRY(replaceUntrustedDirectory(dir, found->has_value(), sddl, *p_.out));
  return p_.protectDirectory(dir, sddl);
}

velon::Status Manager::Install(const std::string& dir, const std::string&) const {
  auto manager = connectManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return wrap(manager.error(), "connect to Windows Service Manager");
  std::string exe = VELON_TRY(executablePath());
  std::wstring name = widen(kServiceName), display = widen(kDisplayName);
  constexpr DWORD kAccess = SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG |
                            SERVICE_CHANGE_CONFIG;

  UniqueScHandle service;
  if (auto existing = openService(manager->get(), kAccess)) {
    service = std::move(*existing);
    stopService(service.get(), p_.stop);
    DWORD size = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    if (size == 0) return wrap(Error::lastSystemError(), "read Windows service");
    std::vector<BYTE> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, size, &size)) return wrap(Error::lastSystemError(), "read Windows service");
    std::wstring binaryPath = widen(updatedServiceCommandLine(exe, dir));
    if (!ChangeServiceConfigW(service.get(), config->dwServiceType, SERVICE_AUTO_START, config->dwErrorControl,
                              binaryPath.c_str(), config->lpLoadOrderGroup, nullptr, config->lpDependencies,
                              L"LocalSystem", nullptr, display.c_str())) {
      return wrap(Error::lastSystemError(), "update Windows service");
    }
    VELON_TRY_WRAP(p_.describeService(service.get()), "update Windows service");
  } else {
    std::wstring binaryPath = widen(newServiceCommandLine(exe, dir));
    service.reset(CreateServiceW(manager->get(), name.c_str(), display.c_str(), kAccess | DELETE,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, binaryPath.c_str(),
                                 nullptr, nullptr, nullptr, L"LocalSystem", nullptr));
    if (!service) return wrap(Error::lastSystemError(), "create Windows service");
    if (auto described = p_.describeService(service.get()); !described) {
      // The install fails: it must not leave a service behind that the next install would
      // take for one of its own.
      DeleteService(service.get());
      return wrap(described.error(), "create Windows service");
    }
  }
  // A service that cannot restart itself after a crash still runs: not worth failing over.
  (void)setRecoveryActions(service.get(), RecoveryActions{});
  integrate(p_, exe);
  if (!StartServiceW(service.get(), 0, nullptr)) return wrap(Error::lastSystemError(), "start Windows service");
  return {};
}

velon::Status Manager::Uninstall(const std::string&, const std::string&) const {
  velon::Status removed = removeService();
  if (removed || hasWin32Code(removed.error(), ERROR_SERVICE_DOES_NOT_EXIST)) {
    if (auto exe = executablePath()) disintegrate(p_, *exe);
  }
  return removed;
}

velon::Status Manager::removeService() const {
  UniqueScHandle manager = VELON_TRY(connectManager(SC_MANAGER_CONNECT));
  auto service = openService(manager.get(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) return wrap(service.error(), "open Windows service");
  stopService(service->get(), p_.stop);
  if (!DeleteService(service->get())) return wrap(Error::lastSystemError(), "delete Windows service");
  service->reset();  // our own handle would keep it
  waitUntilDeleted(manager.get(), p_.stop);
  return {};
}

velon::Status Manager::Purge(const std::string& dir, const std::string& user) const {
  // Everything that can refuse the purge does so before anything is removed.
  std::string exe = VELON_TRY(executablePath());
  VELON_TRY(checkPurgeTarget(dir));
  if (auto removed = Uninstall(dir, user); !removed && !hasWin32Code(removed.error(), ERROR_SERVICE_DOES_NOT_EXIST)) {
    return removed;
  }
  if (auto removed = removeTree(pathFromUtf8(dir)); !removed) return wrap(removed.error(), "remove " + dir);
  (void)p_.accounts->net({"localgroup", std::string(kGroup), "/delete"});

  std::string folder = pathToUtf8(pathFromUtf8(exe).parent_path());
  if (removeTree(pathFromUtf8(folder))) return {};
  // Typically the running executable itself: it goes at the next restart of the computer.
  VELON_TRY(scheduleRemoval(exe));
  VELON_TRY(scheduleRemoval(folder));
  return {};
}

Result<std::string> Manager::Status(const std::string&, const std::string&) const {
  auto manager = connectManager(SC_MANAGER_CONNECT);
  if (!manager) return fail(manager.error());
  auto service = openService(manager->get(), SERVICE_QUERY_STATUS);
  if (!service) return std::string(kStatusNotInstalled);
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service->get(), &status)) return fail(Error::lastSystemError("query Windows service"));
  return std::string(status.dwCurrentState == SERVICE_RUNNING ? kStatusRunning : kStatusStopped);
}

velon::Status Manager::Restart() const {
  auto manager = connectManager(SC_MANAGER_CONNECT);
  if (!manager) return {};
  auto service = openService(manager->get(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return {};
  stopService(service->get(), p_.stop);
  if (!StartServiceW(service->get(), 0, nullptr)) return wrap(Error::lastSystemError(), "start Windows service");
  return {};
}

}  // namespace velon::service
