#include <windows.h>

#include "base/file.h"
#include "service/executable.h"

namespace velon::service {

Result<std::string> runningExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(Error::lastSystemError("find the program's path"));
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    if (path.size() >= 32768) return fail(Error::fromWin32(ERROR_INSUFFICIENT_BUFFER, "find the program's path"));
    path.resize(path.size() * 2);
  }
}

}  // namespace velon::service
