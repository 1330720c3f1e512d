#pragma once
// Every limit and duration of the TCP engine, as named defaults that tests shorten.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tunnelnet/netstack/ipv4.h"
#include "tunnelnet/netstack/tcp_segment.h"

namespace velon::tunnelnet::netstack {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The tunnel carries packets of at most 1280 bytes; TCP inside it uses segments of 1240.
inline constexpr std::size_t kTunnelMtu = 1280;
inline constexpr std::uint16_t kTunnelMss =
    static_cast<std::uint16_t>(kTunnelMtu - kIpv4HeaderSize - kTcpHeaderSize);
// What a peer that sends no MSS option gets (RFC 9293).
inline constexpr std::uint16_t kDefaultPeerMss = 536;
// Floor for a peer's MSS option, so that a tiny value cannot turn one write into thousands
// of segments.
inline constexpr std::uint16_t kMinPeerMss = 64;

struct TcpConfig {
  // Our MSS, announced in SYNs and the ceiling of what we send.
  std::uint16_t mss = kTunnelMss;
  // The fixed receive window: without window scaling it cannot exceed 65535 bytes.
  std::uint32_t receiveBuffer = 65535;
  // How much written data may wait for acknowledgement before write blocks.
  std::size_t sendBuffer = 256 * 1024;
  // Out-of-order segments kept for reassembly; beyond this they are dropped (and resent by
  // the peer). Bounds the bookkeeping a peer can cause with many tiny segments.
  std::size_t outOfOrderSegments = 64;

  // Retransmission timeout (RFC 6298): 1 s before the first sample; the floor is lower than
  // the RFC's 1 s because the tunnel's round trips are short and a lost command should not
  // wait a whole second longer than it must.
  Duration initialRto = 1s;
  Duration minRto = 200ms;
  Duration maxRto = 60s;
  // Timeouts in a row after which the connection is given up and reset.
  int maxRetransmissions = 8;
  int maxSynRetransmissions = 5;

  // How long an acknowledgement may wait for data to ride along with.
  Duration delayedAck = 20ms;
  // 2 MSL after an active close.
  Duration timeWait = 60s;
  // How long a connection the application has closed waits in FIN-WAIT-2 for the peer's FIN.
  Duration finWait2Timeout = 60s;
  // How long a connection the application has closed may take in all to end (its data and FIN
  // acknowledged, the peer's FIN received) before it is given up: reset while our data or FIN is
  // unacknowledged, dropped quietly in FIN-WAIT-2. A peer that keeps its window shut and answers
  // every probe would otherwise keep it, and its table entry, forever.
  Duration closedLifetime = 60s;
};

}  // namespace velon::tunnelnet::netstack
