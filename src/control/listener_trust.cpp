/*
 * Decides from the system's listening sockets whether the token may go to the program on a port.
 * checkListener first looks the sockets up without their processes; only after a refusal does it
 * ask for those, to name the holder in the message. One untrusted socket that takes loopback IPv4
 * is enough to refuse, even beside a trusted one.
 */
#include "control/listener_trust.h"

#include <algorithm>
#include <string>

#include "control/client.h"

namespace velon::control {

namespace {

// "held by ..." for a socket whose account is not trusted or cannot be told.
std::string untrustedHolder(const platform::ListeningSocket& socket) {
  std::string holder = platform::holderText(socket);
  if (socket.account.id.empty()) {
    return holder.empty() ? "a program that can't be identified" : holder + ", whose account can't be read";
  }
  return holder.empty() ? "a program of another account" : holder + ", which runs under another account";
}

// The socket as found again with its process, for the message; as it was when it is gone.
platform::ListeningSocket withProcess(const ListenerTrust& trust, const platform::ListeningSocket& socket) {
  auto named = trust.listeners(socket.port, platform::FindProcesses::Yes);
  if (!named) return socket;
  auto same = std::ranges::find_if(*named, [&](const platform::ListeningSocket& other) {
    // Address and account together identify the socket in this second lookup, which may no longer
    // contain it.
    return other.address == socket.address && other.account == socket.account;
  });
  return same != named->end() ? *same : socket;
}

}  // namespace

bool isUntrustedHolder(const Error& err) { return findPayload<UntrustedHolder>(err) != nullptr; }

velon::Status checkListener(const ListenerTrust& trust, std::uint16_t port) {
  auto sockets = trust.listeners(port, platform::FindProcesses::No);
  if (!sockets) return wrap(sockets.error(), "find who holds port " + std::to_string(port));
  bool held = false;
  for (const platform::ListeningSocket& socket : *sockets) {
    if (!platform::takesLoopbackIpv4(socket)) continue;
    held = true;
    // An empty id means the account couldn't be read; it is refused even if the accounts hold an
    // empty entry.
    bool trusted = !socket.account.id.empty() && std::ranges::find(trust.accounts, socket.account) != trust.accounts.end();
    if (!trusted) {
      Error refusal("port " + std::to_string(port) + " is held by " + untrustedHolder(withProcess(trust, socket)) +
                    "; stop it and start Velon Companion again");
      refusal.withPayload(UntrustedHolder{});
      return fail(std::move(refusal));
    }
  }
  if (!held) return fail(kNotRunning);
  return {};
}

}  // namespace velon::control
