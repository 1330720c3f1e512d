/*
 * Compares and formats socket values the caller already holds; nothing here queries the system's
 * socket tables.
 */
#include "platform/tcp_listeners.h"

#include <algorithm>

#include "base/quote.h"

namespace velon::platform {

bool takesLoopbackIpv4(const ListeningSocket& socket) {
  if (auto v4 = toIpv4(socket.address)) return *v4 == kLoopbackIpv4 || *v4 == kAnyIpv4;
  const auto* v6 = std::get_if<Ipv6>(&socket.address);
  // A dual-stack socket on the IPv6 wildcard also accepts IPv4 connections.
  return v6 != nullptr && std::ranges::all_of(*v6, [](std::uint8_t b) { return b == 0; });
}

bool isEndpoint(const IpAddress& address, std::uint16_t port, const TcpEndpoint& endpoint) {
  if (port != endpoint.port) return false;
  auto a = toIpv4(address);
  auto b = toIpv4(endpoint.address);
  if (a || b) return a && b && *a == *b;
  return address == endpoint.address;
}

std::string holderText(const ListeningSocket& socket) {
  // Without a pid the text is empty even if program is set.
  if (socket.pid == 0) return {};
  std::string process = "process " + std::to_string(socket.pid);
  if (socket.program.empty()) return process;
  return quote(socket.program) + " (" + process + ")";
}

}  // namespace velon::platform
