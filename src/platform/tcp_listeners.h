#pragma once
// Who holds a TCP port on this computer: the listening sockets on a port, each with the account
// and, where the system tells, the process that owns it. A secret goes to a loopback peer only
// when its owner is known to be trusted, and a port the bridge cannot bind is named with the
// program holding it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/ip_address.h"

namespace velon::platform {

// An account as the system identifies it: the user id in decimal on POSIX, the SID text
// ("S-1-5-18") on Windows.
struct Account {
  std::string id;
  friend bool operator==(const Account&, const Account&) = default;
};

struct ListeningSocket {
  IpAddress address;      // the local address it is bound to (0.0.0.0 or :: for any)
  std::uint16_t port = 0;
  Account account;        // empty id: the system did not say
  std::uint32_t pid = 0;  // 0: the system did not say, or this process may not see it
  std::string program;    // the program's file name; empty when unknown
};

// Whether to find the process of each socket. On Linux that means looking through the open
// files of every process, which is worth it only to name one in a message.
enum class FindProcesses { No, Yes };

// The TCP sockets of both families listening on port, on any local address, with their
// accounts. With FindProcesses::No the pid and program may stay unknown. Where several
// processes hold one socket (it passed to children), the oldest is named.
Result<std::vector<ListeningSocket>> listeningSockets(std::uint16_t port, FindProcesses find);

// The same for UDP: the sockets of both families bound to port and not connected.
Result<std::vector<ListeningSocket>> boundUdpSockets(std::uint16_t port, FindProcesses find);

// Tests replace the system's table with one of their own.
using ListenerLookup = std::function<Result<std::vector<ListeningSocket>>(std::uint16_t port, FindProcesses find)>;

// One end of a TCP connection.
struct TcpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
};

// Whether address and port are endpoint's; an IPv4-mapped IPv6 address (a dual-stack socket's
// view of an IPv4 peer) counts as its IPv4 form.
bool isEndpoint(const IpAddress& address, std::uint16_t port, const TcpEndpoint& endpoint);

// The far end of a connection that this computer made to itself: the socket whose local end is
// server and whose remote end is client, with its account (its address and port are server's).
// It is the socket of that very connection, so it cannot be swapped for another program's
// between the check and the use, as the listener could. nullopt when the system shows no such
// connection.
Result<std::optional<ListeningSocket>> connectionPeer(const TcpEndpoint& client, const TcpEndpoint& server,
                                                      FindProcesses find);

// Tests replace the system's table with one of their own.
using PeerLookup = std::function<Result<std::optional<ListeningSocket>>(const TcpEndpoint& client,
                                                                       const TcpEndpoint& server, FindProcesses find)>;

// Whether a connection to 127.0.0.1 on the socket's port can reach it: bound to 127.0.0.1, to
// the IPv4 wildcard, or to an IPv6 address that takes IPv4 too (:: or ::ffff:127.0.0.1).
bool takesLoopbackIpv4(const ListeningSocket& socket);

// The account that stands for the system itself: root on POSIX, LocalSystem on Windows.
Account systemAccount();

// The account this process runs under.
Result<Account> currentAccount();

// The holder for messages: "\"nc\" (process 4242)", "process 4242", or empty when the process
// is unknown. The program name is quoted: whoever started the program chose it.
std::string holderText(const ListeningSocket& socket);

}  // namespace velon::platform
