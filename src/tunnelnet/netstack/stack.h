#pragma once
// A user-space IPv4/TCP stack for one local address: the node's tunnel address.
//
//   Stack::create({.address = a, .output = sendToTunnel})
//   stack->deliver(packet, peer)            // every IPv4 packet that came out of the tunnel
//   stack->listen({{4100, 4100}}, onAccept) // passive open
//   stack->connect(ctx, remote, 4100, peer) // active open, blocks until established
//
// Inbound: deliver() takes a whole IPv4 packet (link padding after the IPv4 total length is
// ignored) and the peer whose link carried it. Packets for other addresses, malformed or
// fragmented packets, packets with IPv4 options and packets with bad checksums are dropped and
// counted. ICMP echo requests to our address are answered; TCP segments to ports nobody listens
// on are answered with a reset.
//
// Peers: a connection belongs to the peer that opened it (or that it was opened to), and only
// that peer's segments reach it, whatever their source address; everything it sends goes to
// that peer. Two peers with the same address are two separate sets of connections.
//
// Outbound: every packet goes to options.output with the peer it is for. The stack never holds
// its lock while calling it, and calls to it are never concurrent for one stack. It may be
// called on any thread that uses the stack, including inside deliver() (the answer to a
// delivered segment) and inside a Connection call; it must not block for long.
//
// Timers: with the default options the stack runs one timer thread of its own. With
// manualTimers set it runs none, and the owner calls tick() whenever nextTimer() is due (tests
// drive a fake clock this way).
//
// Accepting: when a handshake to a listened port completes, the listener's handler is called
// with the new connection, without the stack's lock, on a thread that was inside the stack
// (normally the one that delivered the final ACK). It should hand the connection to a thread
// of its own and return; to refuse it, call abort() (the peer sees a reset).
//
// Limits: the connection table is bounded (TIME-WAIT entries make way for new connections), and
// so is what one group of peers can open: handshakes in progress and connections not yet in
// TIME-WAIT. A group is what StackOptions::groupOf says (one owner's several keys), by default
// each peer alone. SYNs beyond a limit are dropped (the peer retries later). A connection the
// application has closed is reset once TcpConfig::closedLifetime has passed, however the peer
// answers, so that no peer can keep one alive.
//
// Cutting a peer off: abortConnectionsWith(peer) resets its connections; blocked calls on
// them fail with kConnectionAborted.
//
// Protocol behaviour: see tcb.h. MSS 1240 for the 1280-byte tunnel MTU, a fixed 64 KiB
// receive window (no window scaling, no SACK, no timestamps: options other than MSS are
// ignored), retransmission after the RFC 6298 timeout with backoff, reset and
// kConnectionTimedOut after TcpConfig::maxRetransmissions timeouts in a row.
//
// close() (also run by the destructor) resets every connection, wakes every blocked call
// (they fail with kClosed) and stops the timer thread; deliver() then drops everything.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnelnet/netstack/connection.h"
#include "tunnelnet/netstack/ipv4.h"
#include "tunnelnet/netstack/peer_id.h"
#include "tunnelnet/netstack/tcp_config.h"

namespace velon::tunnelnet::netstack {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool contains(std::uint16_t port) const { return port >= first && port <= last; }
};

using AcceptHandler = std::function<void(std::shared_ptr<Connection> connection)>;
using OutputFunction = std::function<void(std::span<const std::uint8_t> ipPacket, const PeerId& to)>;
using ListenerId = std::uint64_t;

struct StackOptions {
  // Connections at once, TIME-WAIT included; beyond it new SYNs are dropped.
  static constexpr std::size_t kDefaultMaxConnections = 4096;
  // Handshakes in progress per listener (SYN received, final ACK not yet).
  static constexpr std::size_t kDefaultMaxPendingPerListener = 256;
  // What one group of peers may open to us. A phone's command holds one connection while it
  // runs, so 16 serve a phone that asks about many devices at once, yet leave most of the
  // endpoint's handler threads (64) to other phones. A handshake takes one round trip: 8 at
  // once are plenty, and 32 groups are needed to fill a listener's queue.
  static constexpr std::size_t kDefaultMaxConnectionsPerGroup = 16;
  static constexpr std::size_t kDefaultMaxPendingPerGroup = 8;
  // Local ports for active opens (the IANA dynamic range).
  static constexpr std::uint16_t kEphemeralFirst = 49152;
  static constexpr std::uint16_t kEphemeralLast = 65535;
  static constexpr Duration kDefaultTimerGranularity = std::chrono::milliseconds(10);

  Ipv4Address address;
  OutputFunction output;
  TcpConfig tcp;
  // The protocol timers' clock; steady_clock::now when empty. A custom clock needs
  // manualTimers (the timer thread sleeps in real time).
  std::function<TimePoint()> clock;
  bool manualTimers = false;
  // How late the timer thread may run a timer that was set while it slept: while a timer is
  // due within seconds it wakes this often, instead of being woken for every new timer.
  Duration timerGranularity = kDefaultTimerGranularity;
  std::size_t maxConnections = kDefaultMaxConnections;
  std::size_t maxPendingPerListener = kDefaultMaxPendingPerListener;
  // Connections the peers of one group opened to us that are not yet in TIME-WAIT (handshakes
  // included), and their handshakes in progress.
  std::size_t maxConnectionsPerGroup = kDefaultMaxConnectionsPerGroup;
  std::size_t maxPendingPerGroup = kDefaultMaxPendingPerGroup;
  // The group a peer belongs to: the limits above count all peers of one group together, so
  // that an owner with several keys gets one share. Empty: every peer is a group of its own.
  // Called for each connection request (SYN) without the stack's lock, possibly on several
  // threads at once; a connection stays counted in the group it was given then.
  std::function<PeerId(const PeerId& peer)> groupOf;
};

struct StackStats {
  std::uint64_t received = 0;           // packets given to deliver()
  std::uint64_t sent = 0;               // packets given to the output
  std::uint64_t malformed = 0;          // bad IPv4 or TCP header, length or option
  std::uint64_t badChecksum = 0;        // IPv4 header or TCP checksum wrong
  std::uint64_t fragments = 0;
  std::uint64_t ipOptions = 0;
  std::uint64_t notForUs = 0;           // another destination, or an impossible source
  std::uint64_t unsupportedProtocol = 0;
  std::uint64_t echoReplies = 0;
  std::uint64_t resetsToClosedPorts = 0;
  std::uint64_t synsDropped = 0;        // over a connection limit (the table or a listener's)
  std::uint64_t synsOverGroupLimit = 0;  // over the limits of the sender's group
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t connectionsOpened = 0;
};

class Stack {
 public:
  static Result<std::unique_ptr<Stack>> create(StackOptions options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Ipv4Address address() const;

  void deliver(std::span<const std::uint8_t> ipPacket, const PeerId& from = {});

  // Serves the ports of the ranges; fails when a port is already served or a range is empty.
  Result<ListenerId> listen(std::vector<PortRange> ports, AcceptHandler onAccept);
  // Stops serving; connections already accepted or in their handshake go on.
  void stopListening(ListenerId id);

  // Opens a connection to the peer from an ephemeral port; blocks until it is established,
  // refused, timed out (after the SYN retransmissions) or ctx ends (the attempt is then
  // abandoned).
  Result<std::shared_ptr<Connection>> connect(const Context& ctx, Ipv4Address remote,
                                              std::uint16_t port, const PeerId& peer = {});

  // Aborts every connection of the peer (their calls fail with kConnectionAborted) and returns
  // once their resets went to the output; used when a peer is cut off.
  void abortConnectionsWith(const PeerId& peer);

  // Runs the protocol timers that are due (manualTimers only; harmless otherwise).
  void tick();
  std::optional<TimePoint> nextTimer() const;
  // Whether packets wait for the output or are being handed to it. An owner that moves its own
  // clock on waits for this to end first: packets a slow thread is still sending have not left.
  bool outputPending() const;

  void close();

  StackStats stats() const;
  // Entries in the connection table (TIME-WAIT included).
  std::size_t connectionCount() const;
  // The peer's entries in it (TIME-WAIT included).
  std::size_t connectionCountWith(const PeerId& peer) const;

 private:
  explicit Stack(std::shared_ptr<StackCore> core);
  std::shared_ptr<StackCore> core_;
};

}  // namespace velon::tunnelnet::netstack
