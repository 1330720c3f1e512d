#pragma once
// Plain TCP client connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"

namespace velon::net {

// Turns a host name into IP address texts, in the order to try them. Blocks as long as the
// resolver does; errors read "lookup <host>: ...".
using HostLookup = Result<std::vector<std::string>> (*)(const std::string& host);

// The system's resolver (getaddrinfo).
Result<std::vector<std::string>> systemLookup(const std::string& host);

// Each lookup runs on its own thread so that a context can give up on it; a lookup given up on
// still holds its thread until the resolver returns. Beyond this many such threads, dials that
// need a lookup fail at once.
inline constexpr int kMaxRunningLookups = 16;

// Lookups running now, given up on or not.
int runningLookups();

// The two ends of a connected socket: IP address texts ("127.0.0.1", "::1") and ports.
struct TcpEnds {
  std::string localAddress;
  std::uint16_t localPort = 0;
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
};

// Looks at a connection that stands before anything is sent on it; an error closes it.
using ConnectedCheck = std::function<Status(const TcpEnds&)>;

// Connects to host (a name, an IPv4 literal or an IPv6 literal without brackets) and port,
// trying each resolved address in order. Names go through lookup; ctx bounds the lookup too.
// Nagle's algorithm is switched off: the relay client sends small frames that must not wait.
// The socket is not inherited by programs this process starts. A check, when given, sees the
// connection first; its error is returned as it is.
Result<std::unique_ptr<Stream>> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port,
                                        HostLookup lookup = systemLookup, const ConnectedCheck& check = {});

}  // namespace velon::net
