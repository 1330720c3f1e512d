/*
 * Asks getaddrinfo for a host's IPv4 addresses and copies them out of its linked list, treating an
 * empty result as a failure.
 */
#include "platform/resolve.h"

#include <cstring>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/socket.h"

namespace velon::platform {

namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

Result<std::vector<IpAddress>> lookupIpv4(const std::string& host) {
  VELON_TRY(startSockets());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (rc != 0) {
#ifdef _WIN32
    // On Windows the return value is itself a WSA code, so it keeps its number in the error.
    return fail(Error::fromWsa(rc, "lookup " + host));
#else
    return fail(Error("lookup " + host + ": " + gai_strerror(rc)));
#endif
  }
  // Takes ownership before the loop, so the list is freed on each way out.
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    Ipv4 v4;
    std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    out.emplace_back(v4);
  }
  if (out.empty()) return fail("lookup " + host + ": no IPv4 address");
  return out;
}

}  // namespace velon::platform
