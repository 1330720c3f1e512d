#pragma once
// An ICMP echo client for one IPv4 target: send numbered requests, wait for replies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/ip_address.h"

namespace velon::platform {

struct EchoReply {
  std::uint16_t sequence = 0;
  std::chrono::nanoseconds roundTrip{};
};

class EchoSocket {
 public:
  virtual ~EchoSocket() = default;
  // Sends echo request number sequence; a reply to it counts until replyBy (a client that
  // keeps each request open on its own may close it then).
  virtual Status send(std::uint16_t sequence, std::chrono::steady_clock::time_point replyBy) = 0;
  // Waits until the deadline for a reply to one of this client's requests.
  virtual Result<std::optional<EchoReply>> receive(std::chrono::steady_clock::time_point deadline) = 0;
};

enum class EchoMode {
  Automatic,  // the first of the kinds below that this system lets us open
  Datagram,   // unprivileged ICMP datagram socket (Linux, within net.ipv4.ping_group_range)
  Raw,        // raw ICMP socket (root or administrator)
  System,     // the system's ICMP echo service (Windows IcmpSendEcho)
};

Result<std::unique_ptr<EchoSocket>> openEchoSocket(const Ipv4& target, EchoMode mode = EchoMode::Automatic);

// Socket-based echo clients, shared by the platform implementations.
Result<std::unique_ptr<EchoSocket>> openSocketEcho(const Ipv4& target, bool raw);

// A send that failed only because the target cannot be reached now (no route, no neighbour):
// the request counts as lost, not as a broken client.
bool isUnreachable(const Error& err);

}  // namespace velon::platform
