/*
 * Sends a state text to the service manager as a single datagram over a Unix socket made for that
 * one call.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "base/os_handles.h"

namespace velon::relay {

Status notifyServiceManager(const std::string& notifySocket, std::string_view state) {
  if (notifySocket.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below that of sun_path, so that a path still has room for its closing zero.
  if (notifySocket.size() >= sizeof address.sun_path || (notifySocket[0] != '/' && notifySocket[0] != '@')) {
    return fail("tell the service manager: bad NOTIFY_SOCKET \"" + notifySocket + "\"");
  }
  std::memcpy(address.sun_path, notifySocket.data(), notifySocket.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket.size());
  if (notifySocket[0] == '@') {
    address.sun_path[0] = '\0';  // abstract: the name is the bytes after the leading zero
  } else {
    // A path counts its closing zero: /run/n gives the offset plus 6 plus 1. In an abstract name
    // that zero would become part of the name.
    length += 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::lastSystemError("tell the service manager: make a socket"));
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length) < 0) {
    return fail(Error::lastSystemError("tell the service manager"));
  }
  return {};
}

}  // namespace velon::relay
