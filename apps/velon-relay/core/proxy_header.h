#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer or TLS-terminating proxy
// puts before a connection's own bytes, naming the client it accepted the connection from.
// Read only on connections from the proxies the operator named: from anyone else it would let
// a client choose the address it is counted under.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "core/address.h"

namespace velon::relay {

// Version 1 is one text line of at most 107 bytes. Version 2 may carry extensions (TLVs) after
// the addresses; proxies send a few hundred bytes of them at most.
inline constexpr std::size_t kMaxProxyHeaderV1 = 107;
inline constexpr std::size_t kMaxProxyHeader = 16 + 2048;

struct ProxyHeader {
  std::size_t length = 0;  // bytes the header takes at the front of the stream
  // The client; none for the proxy's own connections (health checks: LOCAL, UNKNOWN, or an
  // address family other than IPv4 and IPv6).
  std::optional<ClientAddress> source;
  std::uint16_t sourcePort = 0;
};

// The header at the front of bytes: nothing while more bytes are needed, an error for anything
// that is not a valid header (the connection is then ended).
Result<std::optional<ProxyHeader>> parseProxyHeader(std::span<const std::uint8_t> bytes);

}  // namespace velon::relay
