#pragma once
// Access lists of the shared state directory: who the directory lets in, and the list given to
// the control-token file so that exactly those accounts can read the token.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velon::state {

// A security identifier in its binary form (revision, sub-authority count, 48-bit authority,
// little-endian sub-authorities).
struct Sid {
  std::vector<std::uint8_t> bytes;

  // The "S-1-5-32-545" form used in security-descriptor texts.
  std::string text() const;
  bool operator==(const Sid&) const = default;
};

// The accounts that the directory's access list lets in: every access-allowed entry in order,
// except the local system account and the Administrators group. Duplicates stay. A descriptor
// without an access list fails with the platform's object-not-found error (4312). Windows only;
// elsewhere it fails saying that access lists are not available on this system.
Result<std::vector<Sid>> DirectoryUsers(const std::string& dir);

// The control-token file's descriptor: full access for the system and the administrators, read
// access for each user, inheriting nothing.
std::string controlTokenSddl(const std::vector<Sid>& users);

// Gives the control-token file at tokenPath the protected access list of controlTokenSddl for
// the users of its directory. On Linux the file's permission bits are the whole protection of a
// shared store, so there is nothing to apply.
Status shareWithServiceGroup(const std::string& tokenPath);

}  // namespace velon::state
