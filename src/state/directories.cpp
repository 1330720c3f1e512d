#include "state/directories.h"

#include <mutex>

#include "base/file.h"
#include "state/environment.h"

namespace velon::state {

// Implemented per platform.
std::string platformSystemDirectory();

namespace {

struct Override {
  std::mutex mutex;
  std::optional<std::string> dir;
};

Override& systemOverride() {
  static Override instance;
  return instance;
}

}  // namespace

void overrideSystemDirectory(std::optional<std::string> dir) {
  Override& o = systemOverride();
  std::lock_guard lock(o.mutex);
  o.dir = std::move(dir);
}

std::string SystemDirectory() {
  {
    Override& o = systemOverride();
    std::lock_guard lock(o.mutex);
    if (o.dir) return *o.dir;
  }
  return platformSystemDirectory();
}

Result<std::string> DefaultDirectory() {
  if (auto configured = nonEmptyEnv("VELON_COMPANION_CONFIG_DIR")) return *configured;
  std::string system = SystemDirectory();
  auto exists = pathExists(system);
  if (!exists || !*exists) return UserDirectory();
  return system;
}

bool isSystemDirectory(std::string_view dir) {
  // Both sides are cleaned so that a system directory built from a root with a trailing
  // separator still matches the directory the service was installed with.
  return cleanPath(dir) == cleanPath(SystemDirectory());
}

Status CreateStateDirectory(std::string_view dir) {
  int mode = isSystemDirectory(dir) ? 0750 : 0700;
  VELON_TRY_WRAP(createDirectories(pathFromUtf8(dir), mode), "create state directory");
  VELON_TRY_WRAP(setMode(pathFromUtf8(dir), mode), "secure state directory");
  return {};
}

}  // namespace velon::state
