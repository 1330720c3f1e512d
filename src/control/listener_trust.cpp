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

// The program to name for a connection's socket that names none: the holder of the listener
// it came from, as found now.
platform::ListeningSocket withProcess(const ListenerTrust& trust, const platform::ListeningSocket& socket) {
  if (socket.pid != 0) return socket;
  auto named = trust.listeners(socket.port, platform::FindProcesses::Yes);
  if (!named) return socket;
  auto same = std::ranges::find_if(*named, [&](const platform::ListeningSocket& other) {
    return platform::takesLoopbackIpv4(other) && other.account == socket.account && other.pid != 0;
  });
  if (same == named->end()) return socket;
  platform::ListeningSocket out = socket;
  out.pid = same->pid;
  out.program = same->program;
  return out;
}

Error refusal(std::uint16_t port, const std::string& holder) {
  Error err("port " + std::to_string(port) + " is held by " + holder + "; stop it and start Velon Companion again");
  err.withPayload(UntrustedHolder{});
  return err;
}

}  // namespace

bool isUntrustedHolder(const Error& err) { return findPayload<UntrustedHolder>(err) != nullptr; }

velon::Status checkConnection(const ListenerTrust& trust, const platform::TcpEndpoint& client,
                              const platform::TcpEndpoint& server) {
  auto peer = trust.peers(client, server, platform::FindProcesses::No);
  if (!peer) return wrap(peer.error(), "find who answers on port " + std::to_string(server.port));
  if (!*peer) return fail(refusal(server.port, "a program that can't be identified"));
  const platform::ListeningSocket& socket = **peer;
  bool trusted = !socket.account.id.empty() && std::ranges::find(trust.accounts, socket.account) != trust.accounts.end();
  if (trusted) return {};
  auto named = trust.peers(client, server, platform::FindProcesses::Yes);
  platform::ListeningSocket shown = named && *named && (*named)->account == socket.account ? **named : socket;
  return fail(refusal(server.port, untrustedHolder(withProcess(trust, shown))));
}

}  // namespace velon::control
