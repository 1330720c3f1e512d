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

// One row of the table, whatever its state. A socket not yet accepted by its program has
// inode 0 (it is no open file yet) but already the account of the listener it came from.
struct ProcSocketRow {
  IpAddress localAddress;
  std::uint16_t localPort = 0;
  IpAddress remoteAddress;
  std::uint16_t remotePort = 0;
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const ProcSocketRow&, const ProcSocketRow&) = default;
};

enum class ProcTcpFamily { Ipv4, Ipv6 };

// "st" of a TCP socket in the listening state (TCP_LISTEN), and of a UDP socket that is bound
// but not connected (TCP_CLOSE: /proc/net/udp shares the layout and the state numbers).
inline constexpr std::uint8_t kProcTcpListen = 0x0A;
inline constexpr std::uint8_t kProcTcpTimeWait = 0x06;
inline constexpr std::uint8_t kProcUdpUnconnected = 0x07;

// Every row of /proc/net/{tcp,tcp6,udp,udp6}. Addresses are written as the kernel's 32-bit
// words in this computer's byte order. Lines that do not read as a table row are skipped.
std::vector<ProcSocketRow> parseProcSocketRows(std::string_view table, ProcTcpFamily family);

// The sockets in the listening state on port.
std::vector<ProcTcpListener> parseProcTcpListeners(std::string_view table, ProcTcpFamily family,
                                                   std::uint16_t port);

}  // namespace velon::platform
