/*
 * Reads and replaces the control token, and turns failed reads into messages a user can act on.
 * Writing replaces the file atomically and then, for a shared store, sets its access list. Reading
 * resolves an empty directory to the default one and trims the line feed that writing added.
 */
#include "state/control_token.h"

#include "base/ascii.h"
#include "base/file.h"
#include "state/access.h"
#include "state/directories.h"
#include "state/paths.h"

namespace velon::state {

const Sentinel kNotStarted{
    "Velon Companion hasn't been started yet; install it with sudo velon-companion service "
    "install"};

Error controlTokenReadError(const std::string& dir, Error cause) {
  if (isPermission(cause)) {
    return Error("no access to Velon Companion's settings in " + dir +
                 "; ask an administrator to run this, or to add you to the " +
                 std::string(kUsersGroup) + " group");
  }
  // As with the permission case, the system's own cause is dropped; other failures keep it.
  if (isNotExist(cause)) return Error(kNotStarted);
  return Error::wrap(std::move(cause), "read control token");
}

Result<std::string> ReadControlToken(const std::string& dir) {
  std::string resolved = dir;
  if (resolved.empty()) resolved = VELON_TRY(DefaultDirectory());
  auto text = readFile(toPath(joinPath(resolved, kControlTokenFile)));
  if (!text) return fail(controlTokenReadError(resolved, std::move(text).error()));
  return std::string(trimAsciiSpace(*text));
}

Status writeControlToken(const std::string& dir, std::string_view token, bool shared) {
  std::string path = joinPath(dir, kControlTokenFile);
  std::string content = std::string(token) + "\n";
  VELON_TRY(writeFileAtomic(toPath(path), content, shared ? 0640 : 0600,
                            {.write = "write control token",
                             .secure = "secure control token",
                             .replace = "replace control token"}));
  // Must follow the replacement, as the list is set on the file now at path. If this fails, the
  // new token is already in place.
  if (shared) return shareWithServiceGroup(path);
  return {};
}

}  // namespace velon::state
