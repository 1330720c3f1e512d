#pragma once
// Plain TCP client connections.

#include <chrono>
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

// Looks at a connection that stands before anything is sent on it; an error closes it.
using ConnectedCheck = std::function<Status(const StreamAddresses&)>;

struct TcpOptions {
  // How long the connect step may take (the lookup and the caller's context aside); 0: as
  // long as ctx allows. A short one makes a dial that meets a silent network give up soon, so
  // that the next one goes out while the network may be back.
  std::chrono::milliseconds connectTimeout{0};
  // How long sent data may stay unacknowledged before the system ends the connection
  // (TCP_USER_TIMEOUT on Linux, TCP_MAXRT on Windows, in whole seconds there); 0: the system's
  // default of many minutes.
  std::chrono::milliseconds userTimeout{0};
  // When given, sees the connection first; its error is returned as it is.
  ConnectedCheck check;
};

// The source address the system would use now for a connection to `remote` (an IP literal):
// what a connection made before a network change would come from if it were made again. Sends
// nothing.
Result<std::string> routeSource(const std::string& remote);

// Connects to host (a name, an IPv4 literal or an IPv6 literal without brackets) and port,
// trying each resolved address in order. Names go through lookup; ctx bounds the lookup too.
// Nagle's algorithm is switched off: the relay client sends small frames that must not wait.
// The socket is not inherited by programs this process starts.
Result<std::unique_ptr<Stream>> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port,
                                        HostLookup lookup = systemLookup, TcpOptions options = {});

}  // namespace velon::net
