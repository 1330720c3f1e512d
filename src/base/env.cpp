/*
 * Reads, sets and removes environment variables, converting between UTF-8 and wide text around the
 * Win32 calls on Windows and using the C library elsewhere.
 */
#include "base/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/file.h"

namespace velon {

#ifdef _WIN32
// The process environment block, as the system and child processes see it (the C runtime's
// copy cannot hold a defined-but-empty variable).
std::optional<std::string> getEnv(std::string_view name) {
  std::wstring wname = widen(name);
  // A size of zero is ambiguous, so the last error decides; clearing it first keeps an older
  // failure from being mistaken for this call's.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  // The first call counts the terminating null and the second does not: "abc" gives 4, then 3.
  value.resize(n);
  return narrow(value);
}

void setEnv(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

// A null value deletes the variable, while an empty text would define it as empty.
void unsetEnv(std::string_view name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }
#else
std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnv(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }
#endif

}  // namespace velon
