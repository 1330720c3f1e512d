#pragma once
// The state directory's place as the installation finds and makes it: who made what is there,
// moving aside what no installation made, and a new folder that is secured from its first
// moment.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "service/access_list.h"

namespace velon::service {

// What is at dir itself (a link there is looked at, not followed); nullopt when nothing is.
Result<std::optional<FolderSecurity>> readFolderSecurity(const std::string& dir);

// Renames dir to dir + ".untrusted-" and the time (with a number added while that name is
// taken) and returns the new path. Whoever holds it open keeps the old folder, not the new one.
Result<std::string> moveAside(const std::string& dir, Time at);

// Creates dir, which must not exist yet, owned by the Administrators group and with the access
// list of the security-descriptor text from the start; its parents are made as needed.
Status createSecuredDirectory(const std::string& dir, const std::string& sddl);

}  // namespace velon::service
