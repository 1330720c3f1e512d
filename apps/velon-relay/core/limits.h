#pragma once
// What one client, and all of them together, may cost the relay. Every figure has a default a
// small server can carry; the command line and tests change them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velon::relay {

inline constexpr std::chrono::milliseconds kKeepAliveInterval{60'000};
inline constexpr std::chrono::milliseconds kTlsHandshakeDeadline{10'000};
inline constexpr std::chrono::milliseconds kUpgradeDeadline{10'000};
inline constexpr std::chrono::milliseconds kLoginDeadline{10'000};
// How long a graceful stop waits for the restarting frames to leave before it closes anyway.
inline constexpr std::chrono::milliseconds kStopFlushDeadline{5'000};
// The hints in the restarting frame: come back after about this long, keep trying this long.
// A restart takes the relay some 15 ms (stop, start, certificate, listening) and its service
// manager a little more; clients retry every 250 ms after the first attempt anyway.
inline constexpr std::chrono::milliseconds kRestartReconnectIn{100};
inline constexpr std::chrono::milliseconds kRestartTryFor{60'000};
inline constexpr std::chrono::milliseconds kMetricsLogInterval{60'000};

// The longest HTTP request head (request line and headers) a client may send.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
// A login frame is a key, a nonce and a short sealed JSON text.
inline constexpr std::size_t kMaxClientInfoSize = 1024;
// Distinct senders remembered per client for its peer-gone notices.
inline constexpr std::size_t kMaxSendersTracked = 1024;
// What a queued frame costs besides its bytes: its buffer's allocation header and rounding and
// its slot in the queue. A 13-byte pong costs five times its size; counting bytes alone let a
// client that never reads pile up small answers far past its cap.
inline constexpr std::size_t kQueuedFrameOverhead = 64;

struct RelayLimits {
  std::size_t maxClients = 10'000;             // connections of every phase together
  std::size_t maxClientsPerAddress = 256;      // connections from one address (IPv6: one /64)
  std::size_t sendQueueBytes = 1024 * 1024;    // queued toward one client, at the frames' real cost
  // The queues of all clients together, at their real cost; above it the largest lose first.
  std::size_t memoryBudgetBytes = 256 * 1024 * 1024;
  std::size_t maxFrameSize = 5 + 32 + 64 * 1024;  // a larger frame from a client ends its connection
  // Per client: sustained rate and the burst it may send above it.
  std::uint64_t bytesPerSecond = 2 * 1024 * 1024;
  std::uint64_t bytesBurst = 4 * 1024 * 1024;
  std::uint64_t framesPerSecond = 5'000;
  std::uint64_t framesBurst = 10'000;
  // New connections a second (0: no limit) and the burst above that rate, in all and per address.
  // The total is refused cheaply at accept, before the TLS handshake costs anything.
  std::uint64_t connectionsPerSecond = 2'000;
  std::uint64_t connectionsBurst = 4'000;
  std::uint64_t connectionsPerSecondPerAddress = 10;
  std::uint64_t connectionsBurstPerAddress = 40;
  std::chrono::milliseconds tlsHandshakeDeadline = kTlsHandshakeDeadline;
  std::chrono::milliseconds upgradeDeadline = kUpgradeDeadline;
  std::chrono::milliseconds loginDeadline = kLoginDeadline;
  std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval;
};

}  // namespace velon::relay
