#include "platform/tcp_listeners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/os_handles.h"
#include "base/unique_resource.h"

namespace velon::platform {

namespace {

constexpr std::string_view kLocalSystemSid = "S-1-5-18";

struct ScHandleTraits {
  static SC_HANDLE invalid() { return nullptr; }
  static void close(SC_HANDLE h) { CloseServiceHandle(h); }
};
using UniqueScHandle = UniqueResource<SC_HANDLE, ScHandleTraits>;

// The system's table of listening sockets of one family (AF_INET or AF_INET6), whole.
Result<std::vector<std::uint8_t>> listenerTable(ULONG family) {
  std::vector<std::uint8_t> table;
  DWORD size = 0;
  // The table may grow between the call that sizes it and the call that fills it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    table.resize(size);
    DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) return fail(Error::fromWin32(result, "read the system's TCP sockets"));
  }
  return fail(Error::fromWin32(ERROR_INSUFFICIENT_BUFFER, "read the system's TCP sockets"));
}

std::uint16_t portOf(DWORD networkOrderPort) { return ntohs(static_cast<u_short>(networkOrderPort)); }

Status addListeners(ULONG family, std::uint16_t port, std::vector<ListeningSocket>& out) {
  auto bytes = VELON_TRY(listenerTable(family));
  if (family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (portOf(row.dwLocalPort) != port) continue;
      Ipv4 address;
      std::memcpy(address.data(), &row.dwLocalAddr, 4);
      out.push_back({address, port, {}, row.dwOwningPid, {}});
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (portOf(row.dwLocalPort) != port) continue;
      Ipv6 address;
      std::memcpy(address.data(), row.ucLocalAddr, 16);
      out.push_back({address, port, {}, row.dwOwningPid, {}});
    }
  }
  return {};
}

// Program file names by process, from a snapshot that needs no access to the processes.
std::map<DWORD, std::string> programNames() {
  std::map<DWORD, std::string> names;
  UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    names[entry.th32ProcessID] = narrow(entry.szExeFile);
  }
  return names;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  UniqueLocal owned(text);
  return narrow(text);
}

std::string tokenAccount(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// The account in the process's token; empty when this process may not read it (a standard
// user may not read the token of a LocalSystem service).
std::string processAccount(DWORD pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  return tokenAccount(token.get());
}

// The processes of services that the service manager runs as LocalSystem. Every user may ask the
// manager which process runs a service and under which account; only administrators can make
// or change a service.
std::set<DWORD> localSystemServices() {
  std::set<DWORD> processes;
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return processes;
  std::vector<std::uint8_t> buffer;
  DWORD needed = 0, count = 0, resume = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    buffer.resize(needed);
    resume = 0;
    if (EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                              buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                              &count, &resume, nullptr)) {
      break;
    }
    if (GetLastError() != ERROR_MORE_DATA) return processes;
    count = 0;
  }
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    DWORD pid = services[i].ServiceStatusProcess.dwProcessId;
    if (pid == 0) continue;
    UniqueScHandle service(OpenServiceW(manager.get(), services[i].lpServiceName, SERVICE_QUERY_CONFIG));
    if (!service) continue;
    DWORD size = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    if (size == 0) continue;
    std::vector<std::uint8_t> config(size);
    auto* record = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
    if (!QueryServiceConfigW(service.get(), record, size, &size) || record->lpServiceStartName == nullptr) continue;
    if (_wcsicmp(record->lpServiceStartName, L"LocalSystem") == 0) processes.insert(pid);
  }
  return processes;
}

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::uint16_t port, FindProcesses find) {
  std::vector<ListeningSocket> sockets;
  VELON_TRY(addListeners(AF_INET, port, sockets));
  VELON_TRY(addListeners(AF_INET6, port, sockets));
  if (sockets.empty()) return sockets;

  // The table names the processes anyway; their program names cost one snapshot.
  std::map<DWORD, std::string> names;
  if (find == FindProcesses::Yes) names = programNames();
  std::optional<std::set<DWORD>> services;
  for (ListeningSocket& socket : sockets) {
    // Process 0 owns no socket: the system (or Wine, for every socket) did not say.
    if (socket.pid == 0) continue;
    if (auto name = names.find(socket.pid); name != names.end()) socket.program = name->second;
    socket.account.id = processAccount(socket.pid);
    if (!socket.account.id.empty()) continue;
    if (!services) services = localSystemServices();
    if (services->contains(socket.pid)) socket.account.id = kLocalSystemSid;
  }
  return sockets;
}

Account systemAccount() { return Account{std::string(kLocalSystemSid)}; }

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

}  // namespace velon::platform
