/*
 * Works out whether the Windows service manager started this process and, if it did, runs the run
 * function under the service dispatcher. Run fills a ServiceSlot, points gSlot at it and blocks in
 * the dispatcher, which calls serviceMain; that registers onControl and stays in Handler::Execute
 * until the run function ends. Controls travel from onControl through the slot's request queue to
 * Execute, and states travel back through report. The slot must be reachable through gSlot before
 * the dispatcher starts.
 */
#include <windows.h>

#include <tlhelp32.h>

#include <cwctype>
#include <mutex>

#include "base/file.h"
#include "base/os_handles.h"
#include "base/signals.h"
#include "service/host.h"

#include "base/resume_notices.h"
#include "service/names.h"

namespace velon::service {

namespace {

// Compares one UTF-16 unit at a time, so the lengths must match first; "Services.EXE" equals
// "services.exe".
bool sameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// Joins the two 32-bit halves so that times compare as plain integers: high 1 and low 2 give
// 4294967298. Zero means the times could not be read.
std::uint64_t creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The service manager is the system's services.exe; our parent is it only when it started us.
Result<bool> parentIsServiceManager() {
  UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail(Error::lastSystemError("list processes"));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the entry states its own size.
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  // Only our own entry is wanted, because it carries the parent's process number.
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return fail(Error::fromWin32(ERROR_NOT_FOUND, "find this process"));

  // A parent that is gone (or that we may not look at) is no service manager.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!process) return false;
  // A process number can be reused once its owner has ended: a real parent is older than us.
  if (creationTime(process.get()) > creationTime(GetCurrentProcess())) return false;
  wchar_t image[MAX_PATH * 2];
  // Goes in as the buffer's capacity in characters and comes back as the path's length without the
  // terminator, which the comparison below relies on.
  DWORD length = static_cast<DWORD>(std::size(image));
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &length)) return false;
  wchar_t system[MAX_PATH];
  UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
  // Zero is a failure, and a value of MAX_PATH or more is the size the buffer would have needed.
  if (systemLength == 0 || systemLength >= MAX_PATH) return fail(Error::lastSystemError("find the system folder"));
  std::wstring expected = std::wstring(system, systemLength) + L"\\services.exe";
  return sameTextIgnoringCase(std::wstring_view(image, length), expected);
}

// The dispatcher calls back without a context pointer for ServiceMain, so the one service
// of this process keeps its state here.
struct ServiceSlot {
  // Borrowed from Run, whose stack holds it until the dispatcher returns.
  const Handler* handler = nullptr;
  ControlRequests requests;
  // Null until serviceMain has registered onControl; report needs it.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;          // guards current
  ServiceStatus current;  // as last reported
};

// Set only while Run is inside the dispatcher call, and null otherwise.
ServiceSlot* gSlot = nullptr;

// Stores the status before telling the service manager, so a control that follows the new state
// finds it in current. The lock covers only that copy, not the system call.
void report(ServiceSlot& slot, ServiceStatus status, ServiceExit exit = {}) {
  {
    std::lock_guard lock(slot.mu);
    slot.current = status;
  }
  SERVICE_STATUS native{};
  native.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  native.dwCurrentState = static_cast<DWORD>(status.state);
  native.dwControlsAccepted = status.accepts;
  // Execute's {true, 1} becomes ERROR_SERVICE_SPECIFIC_ERROR with 1 in the specific field; {false,
  // 0} leaves a plain 0, which means success.
  if (exit.serviceSpecific) {
    native.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    native.dwServiceSpecificExitCode = exit.code;
  } else {
    native.dwWin32ExitCode = exit.code;
  }
  if (status.state == ServiceState::StartPending || status.state == ServiceState::StopPending) {
    // Milliseconds the service manager may expect a pending state to last.
    native.dwWaitHint = 30000;
  }
  SetServiceStatus(slot.statusHandle, &native);
}

// Runs on the dispatcher's thread, so it only queues the request and returns; Execute acts on it
// from its own thread.
DWORD WINAPI onControl(DWORD control, DWORD eventType, void*, void* context) {
  auto* slot = static_cast<ServiceSlot*>(context);
  ChangeRequest request{control, {}, eventType};
  {
    std::lock_guard lock(slot->mu);
    // Interrogation is answered with this copy, the status as it stood when the control arrived.
    request.current = slot->current;
  }
  slot->requests.send(request);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  ServiceSlot& slot = *gSlot;
  std::wstring name = widen(kServiceName);
  // The slot passed here comes back as onControl's context. The handle has to be stored before
  // Execute, whose first step reports start pending.
  slot.statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), onControl, &slot);
  if (slot.statusHandle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  ServiceExit exit = slot.handler->Execute(args, slot.requests, [&slot](ServiceStatus s) { report(slot, s); });
  // Comes last because Execute has joined the run thread by then, and the exit code is known only
  // now.
  report(slot, {ServiceState::Stopped, 0}, exit);
}

}  // namespace

Result<bool> isService() { return parentIsServiceManager(); }

Status Run(const Context& ctx, RunFunc run) {
  bool service = VELON_TRY(isService());
  if (!service) return run(ctx);

  // A service hears of every user's logoff; only the service manager ends it.
  ignoreLogoffEvents(true);
  // Only a resume is passed on; a suspend needs no action here.
  Handler handler(std::move(run), [](PowerChange change) {
    if (change == PowerChange::Resumed) ResumeNotices::process().resumed();
  });
  ServiceSlot slot;
  slot.handler = &handler;
  gSlot = &slot;
  std::wstring name = widen(kServiceName);
  // The table ends with an entry of null pointers, and name must outlive the call because the
  // table points into it.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL dispatched = StartServiceCtrlDispatcherW(table);
  // Read at once, before another call can overwrite it.
  DWORD err = GetLastError();
  gSlot = nullptr;
  if (!dispatched) return fail(Error::fromWin32(err, "run the service dispatcher"));
  return {};
}

}  // namespace velon::service
