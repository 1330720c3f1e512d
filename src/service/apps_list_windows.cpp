#include "service/apps_list_windows.h"

#include <cwctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/os_handles.h"

namespace velon::service {

namespace {

using UniqueKey = UniqueRegKey;

struct BundleEntry {
  std::vector<std::wstring> upgradeCodes;
  std::wstring displayVersion;
  std::wstring cachePath;
};

// A text or list-of-texts value; nothing when absent or of another type.
std::vector<std::wstring> readTexts(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return {};
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  DWORD got = static_cast<DWORD>((buffer.size() - 2) * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) != ERROR_SUCCESS) {
    return {};
  }
  std::size_t count = got / sizeof(wchar_t);
  std::vector<std::wstring> texts;
  if (type != REG_MULTI_SZ) {
    texts.emplace_back(buffer.data(), wcsnlen(buffer.data(), count));
    return texts;
  }
  for (std::size_t at = 0; at < count;) {
    std::size_t length = wcsnlen(buffer.data() + at, count - at);
    if (length == 0) break;
    texts.emplace_back(buffer.data() + at, length);
    at += length + 1;
  }
  return texts;
}

std::wstring readText(HKEY key, const wchar_t* name) {
  auto texts = readTexts(key, name);
  return texts.empty() ? std::wstring() : texts.front();
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

std::vector<std::wstring> subkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // the longest key name the registry allows, plus its end
    DWORD length = static_cast<DWORD>(std::size(name));
    LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Only a folder of its own below a drive or share: a damaged entry must not take a whole
// drive with it.
void removeCacheFolder(const std::wstring& cachePath) {
  std::filesystem::path path(cachePath);
  if (!path.is_absolute()) return;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty() || folder == folder.root_path()) return;
  (void)removeTree(folder);  // never into a link that stands in the cache folder
}

void cleanView(std::ostream& out, std::wstring_view appsKey, REGSAM view) {
  HKEY raw = nullptr;
  std::wstring uninstall(appsKey);
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstall.c_str(), 0,
                          KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | view, &raw);
  // A view without the key (a fresh computer, or one without 32-bit programs) holds no old
  // setup program: nothing for the user to act on.
  if (rc == ERROR_FILE_NOT_FOUND) return;
  if (rc != ERROR_SUCCESS) {
    out << "Couldn't read the Apps list: " << Error::fromWin32(static_cast<unsigned long>(rc)).text() << "\n";
    return;
  }
  UniqueKey apps(raw);
  for (const std::wstring& name : subkeyNames(apps.get())) {
    BundleEntry entry;
    {
      HKEY rawEntry = nullptr;
      if (RegOpenKeyExW(apps.get(), name.c_str(), 0, KEY_READ | view, &rawEntry) != ERROR_SUCCESS) continue;
      UniqueKey key(rawEntry);
      entry.upgradeCodes = readTexts(key.get(), L"BundleUpgradeCode");
      entry.displayVersion = readText(key.get(), L"DisplayVersion");
      entry.cachePath = readText(key.get(), L"BundleCachePath");
    }
    bool old = false;
    for (const std::wstring& code : entry.upgradeCodes) old = old || equalIgnoringCase(code, kOldBundleUpgradeCode);
    if (!old) continue;
    std::string version = narrow(entry.displayVersion);
    rc = RegDeleteTreeW(apps.get(), name.c_str());
    if (rc != ERROR_SUCCESS) {
      out << "Couldn't remove the Velon Companion " << version << " setup program from the Apps list: "
          << Error::fromWin32(static_cast<unsigned long>(rc)).text() << "\n";
      continue;
    }
    if (!entry.cachePath.empty()) removeCacheFolder(entry.cachePath);
    out << "Removed the Velon Companion " << version << " setup program from the Apps list.\n";
  }
}

}  // namespace

void removeOldSetupBundle(std::ostream& out, std::wstring_view appsKey) {
  cleanView(out, appsKey, KEY_WOW64_32KEY);
  cleanView(out, appsKey, KEY_WOW64_64KEY);
}

}  // namespace velon::service
