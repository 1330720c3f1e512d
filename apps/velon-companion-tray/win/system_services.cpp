#include <windows.h>

#define SECURITY_WIN32
#include <security.h>
#include <shellapi.h>

#include "win/system_services.h"

#include "base/file.h"
#include "base/os_handles.h"
#include "base/random.h"
#include "logic/elevated_commands.h"
#include "platform/process.h"

namespace velon::tray {

Status runAsAdministrator(HWND owner, const std::string& file, const std::string& parameters) {
  VELON_TRY(checkElevatedCommandLine(file, parameters));
  std::wstring wideFile = widen(file), wideParameters = widen(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.hwnd = owner;
  info.lpVerb = L"runas";
  info.lpFile = wideFile.c_str();
  info.lpParameters = wideParameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return fail(Error::lastSystemError("start " + file));
  UniqueHandle process(info.hProcess);
  if (!process) return fail("start " + file + ": no process handle");
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    return fail(Error::lastSystemError("wait for " + file));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(Error::lastSystemError("read exit code of " + file));
  if (code != 0) return fail(exitCodeMessage(file, code));
  return {};
}

Result<std::string> currentAccount() {
  ULONG size = 0;
  // This call only asks for the size, which counts the terminating null; the second call reports
  // the length without it, hence the resize. For PC\ann the sizes are 7, then 6.
  GetUserNameExW(NameSamCompatible, nullptr, &size);
  if (size == 0) return fail(Error::lastSystemError("look up the current account"));
  std::wstring name(size, L'\0');
  if (!GetUserNameExW(NameSamCompatible, name.data(), &size)) {
    return fail(Error::lastSystemError("look up the current account"));
  }
  name.resize(size);
  return narrow(name);
}

Result<std::string> writeTempScript(std::string_view script) {
  wchar_t dir[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) return fail(Error::lastSystemError("find the temporary folder"));
  // A fresh name each try; CREATE_NEW refuses a file that is already there.
  for (int tries = 0; tries < 16; ++tries) {
    auto bytes = VELON_TRY(randomBytes(4));
    // Lowest byte first: 1, 2, 0, 0 gives 513. The last byte is made unsigned before its shift, so
    // a value of 128 or more does not land in an int's sign bit.
    std::uint32_t number = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    std::wstring path = std::wstring(dir) + L"velon-" + std::to_wstring(number) + L".ps1";
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail(Error::lastSystemError("create script file"));
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), script.data(), static_cast<DWORD>(script.size()), &written, nullptr) ||
        written != script.size()) {
      // The error is taken before the clean-up calls can replace it, and the handle is closed
      // before the delete because it shares the file with nobody.
      Error err = Error::lastSystemError("write script file");
      file.reset();
      DeleteFileW(path.c_str());
      return fail(err);
    }
    return narrow(path);
  }
  return fail(Error::fromWin32(ERROR_FILE_EXISTS, "create script file"));
}

std::string runPowerShellFile(const std::string& path) {
  // Standard output only: a stray "key=status" line on standard error is no check result.
  auto result = platform::runProcess("powershell.exe",
                                     {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", path},
                                     std::nullopt, platform::Collect::OutputOnly);
  return result ? result->output : std::string();
}

std::optional<std::string> ownExecutable() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles from 260
    // until the path fits. The last size tried is 33280.
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velon::tray
