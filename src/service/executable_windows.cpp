/*
 * Asks Windows for the running program's path with a growing buffer, and copies a file through a
 * pair of owned handles. The source is opened before the target is created or truncated, so a
 * source that cannot be opened leaves the target alone. Data is flushed before the target is
 * closed, and the first stage to fail decides the error.
 */
#include <windows.h>

#include <vector>

#include "base/file.h"
#include "base/os_handles.h"
#include "service/executable.h"

namespace velon::service {

Result<std::string> runningExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(Error::lastSystemError("find the program's path"));
    // A truncated path comes back as the full buffer size, so only a smaller count is a complete
    // path.
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    // The buffer doubles from 260 characters: 520, 1040 and so on up to 33280, the first size past
    // this limit. If even that is too small, the search ends with an error.
    if (path.size() >= 32768) return fail(Error::fromWin32(ERROR_INSUFFICIENT_BUFFER, "find the program's path"));
    path.resize(path.size() * 2);
  }
}

}  // namespace velon::service

namespace velon::service {

namespace {

// Reads the thread's last error, so it has to be called straight after the failed call, before
// another one can overwrite it.
Error fileError(std::string_view op, const std::filesystem::path& path) {
  return Error::lastSystemError(std::string(op) + " " + narrow(path.wstring()));
}

}  // namespace

Status copyProgramFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The running program is mapped by the loader; reading it beside that is allowed.
  UniqueFileHandle source(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source) return wrap(fileError("open", from), "open the Velon Companion executable");

  // Share mode 0 keeps others from opening the half-written copy until this handle is closed.
  UniqueFileHandle target(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) return wrap(fileError("open", to), "create service executable");

  auto copy = [&]() -> Status {
    std::vector<char> buffer(65536);
    while (true) {
      DWORD got = 0;
      if (!ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return fail(fileError("read", from));
      }
      if (got == 0) break;
      for (DWORD done = 0; done < got;) {
        DWORD wrote = 0;
        if (!WriteFile(target.get(), buffer.data() + done, got - done, &wrote, nullptr)) return fail(fileError("write", to));
        done += wrote;
      }
    }
    // The copy replaces the installed program next: it must be on the disk first.
    if (!FlushFileBuffers(target.get())) return fail(fileError("sync", to));
    return {};
  };
  Status copied = copy();
  // Closed by hand because the handle's destructor could not report a failure; release prevents a
  // second close.
  BOOL closed = CloseHandle(target.release());
  // Built before the copy result is looked at, while the last error still belongs to CloseHandle.
  Error closeError = closed ? Error() : fileError("close", to);
  if (!copied) return wrap(copied.error(), "copy service executable");
  if (!closed) return wrap(closeError, "close service executable");
  return {};
}

}  // namespace velon::service
