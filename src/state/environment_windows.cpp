#include "state/environment.h"

#include <windows.h>

#include "base/file.h"

namespace velon::state {

std::optional<std::string> lookupEnv(std::string_view name) {
  std::wstring wideName = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                      static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not defined" and "defined but empty"; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n includes the terminating zero when the buffer was too small
  }
}

}  // namespace velon::state
