#pragma once
// The owners of listening sockets and of connections as tests of the control client see them.
// Wine keeps every socket in its server process and names no owner for any, so under Wine a
// socket without an owner is taken as this process's. That holds for the servers a test starts in its own process,
// the only ones these helpers are for; on Linux (and on Windows itself) the system's table says.

#include <cstdint>
#include <optional>
#include <vector>

#include "control/listener_trust.h"
#include "platform/tcp_listeners.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velon::testsupport {

inline platform::ListenerLookup listenersOfThisProcess() {
#ifdef _WIN32
  return [](std::uint16_t port, platform::FindProcesses find) -> Result<std::vector<platform::ListeningSocket>> {
    auto sockets = VELON_TRY(platform::listeningSockets(port, find));
    platform::Account self = VELON_TRY(platform::currentAccount());
    for (platform::ListeningSocket& socket : sockets) {
      if (socket.pid != 0) continue;
      socket.pid = GetCurrentProcessId();
      socket.account = self;
    }
    return sockets;
  };
#else
  return platform::listeningSockets;
#endif
}

// The far ends of connections as the tests see them; under Wine, as above, one without an owner
// is this process's.
inline platform::PeerLookup peersOfThisProcess() {
#ifdef _WIN32
  return [](const platform::TcpEndpoint& client, const platform::TcpEndpoint& server,
            platform::FindProcesses find) -> Result<std::optional<platform::ListeningSocket>> {
    auto peer = VELON_TRY(platform::connectionPeer(client, server, find));
    if (peer && peer->pid == 0) {
      peer->pid = GetCurrentProcessId();
      peer->account = VELON_TRY(platform::currentAccount());
    }
    return peer;
  };
#else
  return platform::connectionPeer;
#endif
}

// Trusts the system account and this process's own, as for a bridge in this user's console.
inline control::ListenerTrust trustThisProcess() {
  control::ListenerTrust trust{.accounts = {platform::systemAccount()},
                               .peers = peersOfThisProcess(),
                               .listeners = listenersOfThisProcess()};
  if (auto self = platform::currentAccount()) trust.accounts.push_back(std::move(*self));
  return trust;
}

#ifndef _WIN32
inline constexpr uid_t kNobody = 65534;

// Runs listen (which opens a listening socket) so that the socket belongs to uid: the kernel
// gives a socket the file-system user of the thread that makes it, switched for the one call.
// Only root may switch it.
template <typename Listen>
auto listenAsUser(uid_t uid, Listen listen) -> decltype(listen()) {
  auto previous = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
  // The call answers with the previous value; asking again tells whether the switch took.
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, uid)) != uid) {
    ::syscall(SYS_setfsuid, previous);
    return fail("this test needs to make a socket as another user (run it as root)");
  }
  auto listener = listen();
  ::syscall(SYS_setfsuid, previous);
  return listener;
}
#endif

}  // namespace velon::testsupport
