/*
 * Linux side of the access lists: listing users fails, while sharing a token succeeds without
 * action.
 */
#include "state/access.h"

namespace velon::state {

Result<std::vector<Sid>> DirectoryUsers(const std::string&) {
  return fail("reading a directory's access list is not available on this system");
}

Status shareWithServiceGroup(const std::string&) { return {}; }

}  // namespace velon::state
