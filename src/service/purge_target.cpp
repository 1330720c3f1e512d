/*
 * Judges whether a folder may be deleted, cheapest refusal first, and removes nothing itself, so a
 * caller must act on the answer before it deletes.
 */
#include "service/purge_target.h"

#include <filesystem>

#include "base/file.h"
#include "state/directories.h"
#include "state/paths.h"
#include "state/store.h"

namespace velon::service {

namespace {

bool isRoot(const std::string& dir) {
  // "C:" and "" name no folder of their own either.
  return !pathFromUtf8(dir).has_relative_path() || !pathFromUtf8(cleanPath(dir)).has_relative_path();
}

}  // namespace

Status checkPurgeTarget(const std::string& dir) {
  if (isRoot(dir)) return fail("refusing to remove " + dir + ": it is the root of a drive or file system");
  if (state::isSystemDirectory(dir)) return {};
  // The two fallbacks differ so that doubt ends in refusal: a failed existence check counts as
  // present, and a failed state file check counts as absent.
  if (!pathExists(pathFromUtf8(dir)).value_or(true)) return {};
  if (pathExists(pathFromUtf8(state::joinPath(dir, state::kStateFile))).value_or(false)) return {};
  return fail("refusing to remove " + dir + ": it is not the system state folder and holds no " +
              std::string(state::kStateFile) + "; give --config-dir the folder the service was installed with");
}

}  // namespace velon::service
