#pragma once
// X25519 by OpenSSL, which the relay links for TLS anyway: several times faster than the
// portable one of the tunnel library, and the login's one scalar multiplication is most of
// what a login costs the relay.

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

// X25519(scalar, point); fails on an all-zero result (a low-order point). Safe on any thread.
Result<tunnelnet::Key32> opensslX25519(const tunnelnet::Key32& scalar, const tunnelnet::Key32& point);

}  // namespace velon::relay
