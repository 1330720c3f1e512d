#pragma once
// Plain TCP client connections.

#include <cstdint>
#include <memory>
#include <string_view>

#include "net/stream.h"

namespace velon::net {

// Connects to host (a name, an IPv4 literal or an IPv6 literal without brackets) and port,
// trying each resolved address in order. Nagle's algorithm is switched off: the relay client
// sends small frames that must not wait.
Result<std::unique_ptr<Stream>> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port);

}  // namespace velon::net
