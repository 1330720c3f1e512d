#include <windows.h>

#include "base/file.h"
#include "support.h"

namespace velon::state::testing {

// The product reads the Win32 environment block, so the tests write to it directly.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wideName = widen(name);
  if (value) {
    SetEnvironmentVariableW(wideName.c_str(), widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(wideName.c_str(), nullptr);
  }
}

bool makeLink(const std::filesystem::path& target, const std::filesystem::path& at) {
  // The C++ library of this tool chain makes no links on Windows: the system call itself.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (std::filesystem::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(at.c_str(), target.c_str(), flags)) return false;
  DWORD attributes = GetFileAttributesW(at.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool entryExists(const std::filesystem::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace velon::state::testing
