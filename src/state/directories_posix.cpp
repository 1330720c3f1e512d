/*
 * Builds the Linux state paths from a fixed root or environment variables, and names a new bridge
 * after the host.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "state/directories.h"
#include "state/environment.h"
#include "state/paths.h"

namespace velon::state {

namespace {

constexpr std::string_view kDirectoryName = "velon-companion";

}  // namespace

std::string platformSystemDirectory() { return joinPath("/var/lib", kDirectoryName); }

Result<std::string> UserDirectory() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (auto xdg = nonEmptyEnv("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return joinPath(*xdg, kDirectoryName);
  }
  // With HOME=/home/user the result is /home/user/.config/velon-companion.
  if (auto home = nonEmptyEnv("HOME")) {
    return joinPath(joinPath(*home, ".config"), kDirectoryName);
  }
  return wrap(Error("neither $XDG_CONFIG_HOME nor $HOME is defined"),
              "resolve config directory");
}

std::string hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back from the call and stays zero, so the text ends inside the buffer
  // even if gethostname leaves it unterminated.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string defaultBridgeName() {
  std::string name = hostName();
  return name.empty() ? "linux" : name;
}

}  // namespace velon::state
