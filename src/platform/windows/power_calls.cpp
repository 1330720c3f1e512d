/*
 * Fills a PowerCalls with functions that make the Win32 calls for suspending the machine and for
 * starting a program as a logged-on user. To suspend, the token from openProcessToken and the
 * number from lookupPrivilege go to enablePrivilege, before setSuspendState. To start a program,
 * the session from activeConsoleSession goes to sessionUserToken, whose token startProcessAsUser
 * takes. The functions share no state but the library pointer that setSuspendStateFunction keeps.
 */
#include "platform/power_calls.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/os_handles.h"

namespace velon::platform {

namespace {

void closeHandle(void* h) { CloseHandle(static_cast<HANDLE>(h)); }

using SetSuspendStateFn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);

// powrprof.dll from the system directory only: a copy planted beside the program or in the
// current directory must never be the one that runs with our privileges.
Result<SetSuspendStateFn> setSuspendStateFunction() {
  // The library is loaded once per process and not freed, so the pointer stays valid. A failure is
  // kept too: loadError holds its code for later callers, whose own GetLastError would say nothing
  // about it.
  static std::once_flag once;
  static SetSuspendStateFn fn = nullptr;
  static DWORD loadError = 0;
  std::call_once(once, [] {
    HMODULE module = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      loadError = GetLastError();
      return;
    }
    fn = reinterpret_cast<SetSuspendStateFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetSuspendState")));
    if (fn == nullptr) loadError = GetLastError();
  });
  if (fn == nullptr) return fail(Error::fromWin32(loadError, "load powrprof.dll"));
  return fn;
}

}  // namespace

PowerCalls systemPowerCalls() {
  PowerCalls calls;
  calls.openProcessToken = []() -> Result<OsHandle> {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      return fail(Error::lastSystemError());
    }
    return OsHandle(token, closeHandle);
  };
  calls.lookupPrivilege = [](const std::string& privilege) -> Result<std::uint64_t> {
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, widen(privilege).c_str(), &luid)) {
      return fail(Error::lastSystemError());
    }
    // Packs the LUID into one number: HighPart 1 and LowPart 2 give 0x100000002. The cast to 32
    // unsigned bits keeps a negative HighPart from being sign-extended.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32 | luid.LowPart;
  };
  calls.enablePrivilege = [](const OsHandle& token, std::uint64_t privilege) -> Status {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    // Undoes the packing of lookupPrivilege.
    tp.Privileges[0].Luid.LowPart = static_cast<DWORD>(privilege & 0xffffffffu);
    tp.Privileges[0].Luid.HighPart = static_cast<LONG>(privilege >> 32);
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(static_cast<HANDLE>(token.get()), FALSE, &tp, 0, nullptr, nullptr)) {
      return fail(Error::lastSystemError());
    }
    return {};
  };
  calls.setSuspendState = [](bool hibernate, bool force, bool disableWakeEvents) -> Status {
    SetSuspendStateFn fn = VELON_TRY(setSuspendStateFunction());
    if (fn(hibernate, force, disableWakeEvents) == 0) return fail(Error::lastSystemError());
    return {};
  };
  calls.activeConsoleSession = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
  calls.sessionUserToken = [](std::uint32_t session) -> Result<OsHandle> {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) return fail(Error::lastSystemError());
    return OsHandle(token, closeHandle);
  };
  calls.startProcessAsUser = [](const OsHandle& token, const std::string& commandLine,
                                const std::string& desktop) -> Status {
    // CreateProcessAsUserW may write to its command line and lpDesktop is not const, so both get
    // writable copies that live until the call returns.
    std::wstring line = widen(commandLine);
    std::wstring desk = widen(desktop);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desk.data();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(static_cast<HANDLE>(token.get()), nullptr, line.data(), nullptr,
                              nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return fail(Error::lastSystemError());
    }
    // Closing these handles does not end the program. Nobody waits for it, so success means only
    // that it started.
    velon::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    return {};
  };
  return calls;
}

}  // namespace velon::platform
