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

}  // namespace velon::state::testing
