#pragma once
// The Windows pieces of the access lists, apart from the file calls so that they can be
// checked on descriptors built in memory.

#include <windows.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/access.h"

namespace velon::state {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// A self-relative security descriptor made by the security API (LocalAlloc'd), with its access
// list, which points into the descriptor.
struct OwnedDescriptor {
  std::unique_ptr<void, LocalFreeDeleter> memory;
  PACL dacl = nullptr;
};

// The descriptor for an SDDL text.
Result<OwnedDescriptor> descriptorFromSddl(std::string_view sddl);

// The SIDs of the access-allowed entries of dacl, in order, without the local system account
// and the Administrators group. A missing list (nullptr) is ERROR_OBJECT_NOT_FOUND.
Result<std::vector<Sid>> allowedUsers(const ACL* dacl);

}  // namespace velon::state
