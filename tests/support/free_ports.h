#pragma once
// Free TCP ports on 127.0.0.1, for programs that must name each other's ports before they
// listen (the relays of one region). Inside a test's own network namespace nobody else takes
// them meanwhile but the tests of the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace velon::testsupport {

inline std::vector<std::uint16_t> freeLoopbackPorts(std::size_t n) {
  std::vector<int> fds;
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      break;
    }
    out.push_back(ntohs(address.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return out;
}

}  // namespace velon::testsupport
