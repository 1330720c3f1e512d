#pragma once
// What a purge may delete: a typo in --config-dir must not wipe a drive or someone's files.

#include <string>

#include "base/error.h"

namespace velon::service {

// Succeeds for the system state folder, a folder that holds state.json and a path where
// nothing is; refuses a drive or file-system root always, and any other folder, saying why.
Status checkPurgeTarget(const std::string& dir);

}  // namespace velon::service
