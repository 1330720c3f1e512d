#pragma once
// The IP address inside a system socket address; the layouts are the same on both systems.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "platform/ip_address.h"

namespace velon::platform {

inline std::optional<IpAddress> addressFromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    Ipv4 v4;
    std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddress{v4};
  }
  if (sa->sa_family == AF_INET6) {
    Ipv6 v6;
    std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddress{v6};
  }
  return std::nullopt;
}

}  // namespace velon::platform
