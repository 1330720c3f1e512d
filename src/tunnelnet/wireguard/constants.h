#pragma once
// The protocol's fixed numbers, and the durations a Device uses (tests pass shorter ones).

#include <chrono>
#include <cstdint>
#include <limits>

namespace velon::tunnelnet::wireguard {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// 2^64 - 2^13 - 1: far enough below the counter's end that no nonce is ever reused.
inline constexpr std::uint64_t kRejectAfterMessages = std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 13);

inline constexpr std::size_t kTunnelMtu = 1280;
inline constexpr std::size_t kPaddingMultiple = 16;
// Handshake messages queued packets wait for, per peer; the oldest is dropped beyond this.
inline constexpr std::size_t kMaxQueuedPackets = 128;

struct Timers {
  Duration rekeyAfterTime = std::chrono::seconds(120);
  Duration rejectAfterTime = std::chrono::seconds(180);
  Duration rekeyAttemptTime = std::chrono::seconds(90);
  Duration rekeyTimeout = std::chrono::seconds(5);
  // Up to this much is added at random to each retransmission, so that peers do not retry in step.
  Duration rekeyTimeoutJitter = std::chrono::milliseconds(333);
  Duration keepaliveTimeout = std::chrono::seconds(10);
  // How long our cookie secret lives, and how long a cookie we were given stays usable.
  Duration cookieLifetime = std::chrono::seconds(120);
  std::uint64_t rekeyAfterMessages = kRekeyAfterMessages;
  std::uint64_t rejectAfterMessages = kRejectAfterMessages;
};

}  // namespace velon::tunnelnet::wireguard
