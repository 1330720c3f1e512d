#pragma once
// The region's mesh key as a file (--mesh-key-file): 64 hex digits, the same file on every
// relay of the region. It is a secret: a file that others may read, or change, is refused.

#include <string>

#include "base/error.h"
#include "core/mesh.h"

namespace velon::relay {

// Reads the key. Refused: a file that is not a regular file, or whose mode lets anyone but its
// owner read or write it; read by the group is allowed when root owns it (root:velon-relay 0640,
// how a service's secrets are usually handed to it).
Result<MeshKey> loadMeshKeyFile(const std::string& path);

}  // namespace velon::relay
