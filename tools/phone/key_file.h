#pragma once
// The phone's own key: one node private key in its text form, in a file readable by its owner
// only. Its public key is what the bridge stores when the phone pairs.

#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::phone {

inline constexpr std::string_view kKeyFileName = "phone.key";

// Reads the key in dir (a missing file is an error that isNotExist finds).
Result<tunnelnet::NodePrivateKey> loadKey(const std::string& dir);

// Reads the key in dir; on first use makes dir (700) and a new key, written atomically with
// permission bits 600. A file that is there but does not hold a key is an error and is left
// as it is: replacing it would silently make another phone.
Result<tunnelnet::NodePrivateKey> loadOrCreateKey(const std::string& dir);

}  // namespace velon::phone
