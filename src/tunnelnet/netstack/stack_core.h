#pragma once
// The shared state behind Stack and its Connections (internal to the netstack library).
//
// One mutex guards everything: connection table, listeners, timer index, the queue of
// packets to send. Packets produced under the lock are queued; whichever thread finds nobody
// flushing takes the flusher role and hands them to the output without the lock, looping
// until the queue is empty. So output calls are never concurrent and never under the lock.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tunnelnet/netstack/connection.h"
#include "tunnelnet/netstack/isn.h"
#include "tunnelnet/netstack/stack.h"
#include "tunnelnet/netstack/tcb.h"

namespace velon::tunnelnet::netstack {

// A connection is named by its peer as well as by its addresses: two peers may share an address.
struct ConnectionKey {
  PeerId peer;
  std::uint64_t ends = 0;  // remote address, remote port, local port
  bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionKeyHash {
  std::size_t operator()(const ConnectionKey& k) const noexcept {
    std::uint64_t h = k.ends * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h ^ (h >> 29) ^ PeerIdHash{}(k.peer));
  }
};

inline ConnectionKey connectionKey(const PeerId& peer, Ipv4Address remote, std::uint16_t remotePort,
                                   std::uint16_t localPort) {
  return {peer, (std::uint64_t{remote.value()} << 32) | (std::uint64_t{remotePort} << 16) | localPort};
}

// A packet on its way to the output, with the peer it is for.
struct OutPacket {
  PeerId to;
  std::vector<std::uint8_t> bytes;
};

struct ConnectionState {
  explicit ConnectionState(Tcb t) : tcb(std::move(t)) {}

  Tcb tcb;
  ConnectionKey key;
  PeerId group;  // whose limits it counts in (passive opens); fixed at creation
  // Readers and connect wait on `changed`, woken by every change. Writers wait on
  // `writable`, woken only once a worthwhile amount of send buffer is free (or the connection
  // ends), so that a bulk writer is not woken for every acknowledgement.
  std::condition_variable changed;
  std::condition_variable writable;
  void wakeAll() {
    changed.notify_all();
    writable.notify_all();
  }
  Connection::Deadline readDeadline;
  Connection::Deadline writeDeadline;
  bool userClosed = false;     // close() or abort() was called
  bool handedOut = false;      // a Connection object was made for it
  bool inTable = false;
  const Sentinel* abortedBy = nullptr;
  ListenerId listener = 0;     // passive opens: the listener it arrived on
  std::optional<TimePoint> scheduled;  // its entry in the timer index (only while in the table)
  // What it counts in its listener's and its group's limits right now (see StackCore::account).
  bool countedPending = false;
  bool countedOpen = false;
};

// What one group of peers has opened to us: handshakes in progress, and connections not in
// TIME-WAIT.
struct GroupUsage {
  std::size_t pending = 0;
  std::size_t open = 0;
};

struct Listener {
  std::vector<PortRange> ports;
  AcceptHandler handler;
  std::size_t pending = 0;  // handshakes in progress
};

struct StackCore : std::enable_shared_from_this<StackCore> {
  explicit StackCore(StackOptions o) : options(std::move(o)) {}

  using Accepted = std::pair<AcceptHandler, std::shared_ptr<Connection>>;

  TimePoint now() const { return options.clock ? options.clock() : Clock::now(); }

  // All below with mutex held.
  // Brings the table, the timer index, the listener and peer counts and waiting threads up to
  // date after anything happened to c; hands out connections whose handshake completed.
  void settle(const std::shared_ptr<ConnectionState>& c);
  // Takes c out of the table and the timer index for good; a connection still alive there is
  // ended (TIME-WAIT silently, others with a reset) so that nothing can schedule it again.
  void removeFromTable(ConnectionState& c);
  // With the table full, ends one TIME-WAIT entry to make room for a new connection; false
  // when every entry is in use.
  bool roomForOneMore();
  // Updates the listener's and the group's counts for c's present state.
  void account(ConnectionState& c);
  void queue(PacketQueue& packets, const PeerId& to);
  // Runs the protocol timers that are due.
  void runTimers();
  std::uint16_t nextIpId() { return ipId++; }

  // With lock held: takes the flusher role if nobody has it and packets wait; then sends
  // everything (unlocking around the output calls) and returns with the lock held again.
  void flush(std::unique_lock<std::mutex>& lock);
  // Unlocks, then runs the accept handlers collected by this thread.
  void finish(std::unique_lock<std::mutex>& lock);
  // Returns once every queued packet went to the output, even when another thread was the
  // flusher (bounded, and at once on the flusher's own thread).
  void flushAll(std::unique_lock<std::mutex>& lock);

  const StackOptions options;
  IsnGenerator isn;

  mutable std::mutex mutex;
  bool closed = false;
  std::unordered_map<ConnectionKey, std::shared_ptr<ConnectionState>, ConnectionKeyHash> connections;
  std::unordered_map<PeerId, GroupUsage, PeerIdHash> usage;  // groups with anything counted
  std::map<ListenerId, Listener> listeners;
  ListenerId nextListener = 1;
  std::set<std::pair<TimePoint, ConnectionState*>> timers;
  std::vector<OutPacket> outQueue;
  bool flushing = false;
  std::thread::id flusher;             // the thread in the flusher role, while flushing
  std::condition_variable drained;     // flushing ended with an empty queue
  std::vector<Accepted> accepted;
  std::uint16_t ipId = 1;
  std::uint32_t ephemeralCounter = 0;
  StackStats stats;

  // The timer thread (unless manualTimers).
  std::condition_variable timerWake;
  std::optional<TimePoint> timerSleepsUntil;
  bool timerSleeping = false;
  std::thread timerThread;
};

}  // namespace velon::tunnelnet::netstack
