#include <windows.h>

#include <vector>

#include "base/file.h"
#include "base/os_handles.h"
#include "service/system_path.h"

namespace velon::service {

namespace {

constexpr wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

using UniqueKey = UniqueRegKey;

Result<UniqueKey> openEnvironment(REGSAM access) {
  HKEY raw = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, access | KEY_WOW64_64KEY, &raw);
  if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(static_cast<unsigned long>(rc)));
  return UniqueKey(raw);
}

class RegistryPath final : public SystemPath {
 public:
  Result<StoredPath> read() override {
    UniqueKey key = VELON_TRY(openEnvironment(KEY_QUERY_VALUE));
    // Read as stored: RegGetValue would expand %SystemRoot% and the like, and writing that
    // back would pin every entry to today's folders.
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(key.get(), L"Path", nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return StoredPath{};
    if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(static_cast<unsigned long>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return fail("the system PATH is not text");
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    rc = RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got);
    if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(static_cast<unsigned long>(rc)));
    std::size_t count = got / sizeof(wchar_t);
    return StoredPath{narrow(std::wstring_view(buffer.data(), wcsnlen(buffer.data(), count))), type == REG_EXPAND_SZ};
  }

  Status write(const StoredPath& path) override {
    UniqueKey key = VELON_TRY(openEnvironment(KEY_SET_VALUE));
    std::wstring value = widen(path.value);
    LONG rc = RegSetValueExW(key.get(), L"Path", 0, path.expandable ? REG_EXPAND_SZ : REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(static_cast<unsigned long>(rc)));
    // Explorer reads the new value for the consoles it starts from now on; a program that does
    // not answer within the time is passed over.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, 5000, &ignored);
    return {};
  }
};

}  // namespace

SystemPath& systemPath() {
  static RegistryPath path;
  return path;
}

}  // namespace velon::service
