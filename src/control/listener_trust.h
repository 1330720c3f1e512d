#pragma once
// Who may receive the control token. Any program may listen on the API's port while the bridge
// is not running, so the client sends the token only when the program at the other end of its
// connection runs under an account that the token's owner trusts. It asks about that very
// connection, once it stands and before anything is sent: a check of the port's holder before
// connecting would let a program that binds the port in between (while the bridge restarts)
// receive the token.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/tcp_listeners.h"

namespace velon::control {

struct ListenerTrust {
  // The accounts whose programs may hold the port.
  std::vector<platform::Account> accounts;
  // The system's table of connections, for the far end of the client's own; tests pretend
  // another owner.
  platform::PeerLookup peers = platform::connectionPeer;
  // The system's listening sockets, only to name the program in a refusal when the connection's
  // own socket does not name one yet (the program has not taken it from its queue).
  platform::ListenerLookup listeners = platform::listeningSockets;
};

// The trust for the token of a state directory: the system account (the service's), and the
// account a bridge in a console runs under. On Windows that is the user running this program;
// elsewhere the owner of the directory, whose token it is.
ListenerTrust trustFor(std::string_view stateDirectory);

// Marks checkConnection's refusal. The program it refused may still be a bridge (one of an
// account this client does not trust), so a caller may not take it for no bridge running.
struct UntrustedHolder {};
bool isUntrustedHolder(const Error& err);

// Passes when the far end of the connection from client to server runs under a trusted
// account. Otherwise fails (isUntrustedHolder) with a message naming the port and, where known,
// the program; a connection the system's table does not show is refused the same way.
velon::Status checkConnection(const ListenerTrust& trust, const platform::TcpEndpoint& client,
                              const platform::TcpEndpoint& server);

}  // namespace velon::control
