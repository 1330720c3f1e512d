#pragma once
// The kernel's table of TCP sockets as Linux shows it in /proc/net/tcp and /proc/net/tcp6,
// read apart from the files so that the reading can be tested on any system.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace velon::platform {

struct ProcTcpListener {
  IpAddress address;
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const ProcTcpListener&, const ProcTcpListener&) = default;
};

enum class ProcTcpFamily { Ipv4, Ipv6 };

// The sockets in the listening state on port. Addresses are written as the kernel's 32-bit
// words in this computer's byte order. Lines that do not read as a table row are skipped.
std::vector<ProcTcpListener> parseProcTcpListeners(std::string_view table, ProcTcpFamily family,
                                                   std::uint16_t port);

}  // namespace velon::platform
