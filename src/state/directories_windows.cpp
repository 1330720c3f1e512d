/*
 * Builds the Windows state paths from environment variables, and names a new bridge after the DNS
 * host name.
 */
#include <windows.h>

#include "base/file.h"
#include "state/directories.h"
#include "state/environment.h"
#include "state/paths.h"

namespace velon::state {

namespace {

constexpr std::string_view kDirectoryName = "Velon Companion";

}  // namespace

std::string platformSystemDirectory() {
  std::string root = nonEmptyEnv("ProgramData").value_or("C:\\ProgramData");
  return joinPath(root, kDirectoryName);
}

Result<std::string> UserDirectory() {
  auto appData = nonEmptyEnv("AppData");
  if (!appData) return wrap(Error("%AppData% is not defined"), "resolve config directory");
  return joinPath(*appData, kDirectoryName);
}

std::string hostName() {
  DWORD size = 0;
  // Without a buffer the call only stores the needed length, terminating zero included.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  // After success size no longer counts the terminating zero, so this cuts it off the text.
  name.resize(size);
  return narrow(name);
}

std::string defaultBridgeName() {
  std::string name = hostName();
  return name.empty() ? "windows" : name;
}

}  // namespace velon::state
