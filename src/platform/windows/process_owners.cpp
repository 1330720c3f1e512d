/*
 * Finds the account and program name behind each process that owns a listening socket. fillOwners
 * first asks for the account in the process's token; where that comes back empty, it looks the
 * process up among the services running as LocalSystem. Accounts are SID strings throughout, so
 * results from both ways can be compared. Most lookups here answer a failure with an empty result
 * instead of an error, and the socket then keeps an empty account; only currentAccount reports
 * one.
 */
#include "platform/windows/process_owners.h"

#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <optional>
#include <vector>

#include "base/file.h"
#include "base/os_handles.h"
#include "platform/windows/service_handle.h"

namespace velon::platform {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  // Takes ownership before narrow runs, so the text is released even if that throws.
  UniqueLocal owned(text);
  return narrow(text);
}

bool isLocalSystem(SC_HANDLE manager, const wchar_t* serviceName) {
  UniqueScHandle service(OpenServiceW(manager, serviceName, SERVICE_QUERY_CONFIG));
  if (!service) return false;
  DWORD size = 0;
  // Asks only for the size; it stays 0 when the query failed for a reason other than the missing
  // buffer.
  QueryServiceConfigW(service.get(), nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<std::uint8_t> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, size, &size) || config->lpServiceStartName == nullptr) return false;
  return _wcsicmp(config->lpServiceStartName, L"LocalSystem") == 0;
}

std::string tokenAccount(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  // The SID lies inside buffer, so it must become text before buffer goes away.
  return sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace

// The well-known SID of LocalSystem, in the form sidText produces.
Account systemAccount() { return Account{"S-1-5-18"}; }

Result<Account> currentAccount() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(Error::lastSystemError("read this program's account"));
  }
  UniqueHandle token(raw);
  std::string account = tokenAccount(token.get());
  if (account.empty()) return fail(Error::lastSystemError("read this program's account"));
  return Account{std::move(account)};
}

std::string processAccount(std::uint32_t pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  return tokenAccount(token.get());
}

std::set<std::uint32_t> localSystemServiceProcesses() {
  std::set<std::uint32_t> processes;
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return processes;
  std::vector<std::uint8_t> buffer;
  DWORD needed = 0, count = 0;
  // The list may grow between the call that sizes it and the call that fills it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    buffer.resize(needed);
    DWORD resume = 0;
    if (EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                              buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                              &count, &resume, nullptr)) {
      break;
    }
    // A failed pass may still have counted some entries. With the count back at 0, running out of
    // attempts gives an empty set, not a partial one.
    count = 0;
    if (GetLastError() != ERROR_MORE_DATA) return processes;
  }
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    DWORD pid = services[i].ServiceStatusProcess.dwProcessId;
    // One service under LocalSystem is enough to add its process, even if that process hosts
    // several.
    if (pid != 0 && isLocalSystem(manager.get(), services[i].lpServiceName)) processes.insert(pid);
  }
  return processes;
}

std::map<std::uint32_t, std::string> programNames() {
  std::map<std::uint32_t, std::string> names;
  UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return names;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    names[entry.th32ProcessID] = narrow(entry.szExeFile);
  }
  return names;
}

void fillOwners(std::vector<ListeningSocket>& sockets, FindProcesses find, const ProcessFacts& facts) {
  std::map<std::uint32_t, std::string> names;
  if (find == FindProcesses::Yes) names = facts.programs();
  // Queried at most once per call, and only when some account could not be read, because it opens
  // every running service in turn.
  std::optional<std::set<std::uint32_t>> services;
  for (ListeningSocket& socket : sockets) {
    if (socket.pid == 0) continue;
    if (auto name = names.find(socket.pid); name != names.end()) socket.program = name->second;
    socket.account.id = facts.account(socket.pid);
    if (!socket.account.id.empty()) continue;
    if (!services) services = facts.localSystemServices();
    // A process that is not in the set keeps its empty account; no owner is guessed.
    if (services->contains(socket.pid)) socket.account = systemAccount();
  }
}

}  // namespace velon::platform
