#pragma once
// What a phone does with a scanned pairing URI, for tests of the bridge.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velon::cli::testing {

// The code ("c") of a pairing URI; empty when there is none.
std::string pairingCodeOf(const std::string& uri);

// Posts a new phone key, the name and the proof of the URI's code to the pairing endpoint on
// 127.0.0.1:port. Returns the phone's public key text.
Result<std::string> pairPhone(std::uint16_t port, const std::string& uri, const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

}  // namespace velon::cli::testing
