// The source address of a route, found the way the system finds it for a new connection: a
// datagram socket connected to the destination (which sends nothing) and asked for its own
// address. The socket is opened close-on-exec (not inheritable on Windows) and closed at once.

#include <cstring>

#include "net/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velon::net {

namespace {

#ifdef _WIN32
struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};
Error lastSocketError(const std::string& operation) {
  return Error::fromWsa(::WSAGetLastError(), operation);
}
#else
struct Socket {
  int s = -1;
  ~Socket() {
    if (s >= 0) ::close(s);
  }
};
Error lastSocketError(const std::string& operation) { return Error::fromErrno(errno, operation); }
#endif

}  // namespace

Result<std::string> routeSource(const std::string& remote) {
  const std::string operation = "find the route to " + remote;
  sockaddr_storage to{};
  socklen_t toLength = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to); ::inet_pton(AF_INET, remote.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);  // any port: nothing is sent
    toLength = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to); ::inet_pton(AF_INET6, remote.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    toLength = sizeof(sockaddr_in6);
  } else {
    return fail(operation + ": not an IP address");
  }

  Socket sock;
#ifdef _WIN32
  sock.s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock.s == INVALID_SOCKET) return fail(lastSocketError(operation));
#else
  sock.s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.s < 0) return fail(lastSocketError(operation));
#endif
  if (::connect(sock.s, reinterpret_cast<const sockaddr*>(&to), toLength) != 0) return fail(lastSocketError(operation));
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (::getsockname(sock.s, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
    return fail(lastSocketError(operation));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&own)->sin_addr)
                                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&own)->sin6_addr);
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return fail(lastSocketError(operation));
  return std::string(text);
}

}  // namespace velon::net
