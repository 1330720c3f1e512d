#pragma once
// Who may receive the control token. Any program may listen on the API's port while the bridge
// is not running, so the client sends the token only when the program holding the port runs
// under an account that the token's owner trusts.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/tcp_listeners.h"

namespace velon::control {

struct ListenerTrust {
  // The accounts whose programs may hold the port.
  std::vector<platform::Account> accounts;
  // The system's listening sockets; tests pretend another owner.
  platform::ListenerLookup listeners = platform::listeningSockets;
};

// The trust for the token of a state directory: the system account (the service's), and the
// account a bridge in a console runs under. On Windows that is the user running this program;
// elsewhere the owner of the directory, whose token it is.
ListenerTrust trustFor(std::string_view stateDirectory);

// Marks checkListener's refusal. The program it refused may still be a bridge (one of an
// account this client does not trust), so a caller may not take it for no bridge running.
struct UntrustedHolder {};
bool isUntrustedHolder(const Error& err);

// Passes when a program holds 127.0.0.1:port and every socket that could take a connection
// there belongs to a trusted account. Fails with kNotRunning when none holds it, and otherwise
// with a message naming the port and, where known, the program holding it (isUntrustedHolder).
velon::Status checkListener(const ListenerTrust& trust, std::uint16_t port);

}  // namespace velon::control
