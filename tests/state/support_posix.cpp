/*
 * Changes variables and handles links through POSIX and std::filesystem, turning link errors into
 * false instead of exceptions.
 */
#include <stdlib.h>

#include <system_error>

#include "support.h"

namespace velon::state::testing {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

bool makeLink(const std::filesystem::path& target, const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::create_symlink(target, at, ec);
  return !ec;
}

bool entryExists(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace velon::state::testing
