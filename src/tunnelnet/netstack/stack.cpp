#include "tunnelnet/netstack/stack.h"

#include <algorithm>
#include <system_error>

#include "tunnelnet/netstack/icmp.h"
#include "tunnelnet/netstack/stack_core.h"

namespace velon::tunnelnet::netstack {

using namespace tcpflag;

// ---------------------------------------------------------------------------------------------
// StackCore

void StackCore::queue(PacketQueue& packets, const PeerId& to) {
  for (auto& p : packets) outQueue.push_back({to, std::move(p)});
  // Callers reuse one PacketQueue for several connections, so it must be empty again or the next
  // peer would be sent these entries too.
  packets.clear();
}

void StackCore::removeFromTable(ConnectionState& c) {
  if (c.scheduled) {
    timers.erase({*c.scheduled, &c});
    c.scheduled.reset();
  }
  if (!c.inTable) return;
  c.inTable = false;
  connections.erase(c.key);
  // The table keeps the buckets a burst grew it to (1 MiB for 100 000 connections in
  // TIME-WAIT); once the last connection is gone, they go too.
  if (connections.empty()) decltype(connections)().swap(connections);
  if (c.tcb.state() != TcpState::Closed) {
    // Its owner may still call it; ended here, it can never want a timer again.
    PacketQueue out;
    c.tcb.abort(out);
    queue(out, c.key.peer);
    c.wakeAll();
  }
  account(c);
}

// Makes room by dropping at most one TIME-WAIT entry: at a limit of 4096 the table shrinks to 4095
// and the new connection fills it again. The caller must insert under the same lock hold.
bool StackCore::roomForOneMore() {
  if (connections.size() < options.maxConnections) return true;
  auto tw = std::find_if(connections.begin(), connections.end(),
                         [](auto& e) { return e.second->tcb.state() == TcpState::TimeWait; });
  if (tw == connections.end()) return false;
  auto victim = tw->second;
  removeFromTable(*victim);
  return true;
}

// Compares what the connection should count for with what it was last counted for, so repeated
// calls change nothing. An incoming connection counts as pending and open during its handshake,
// only as open once handed out, and as neither in TIME-WAIT. Connections made by connect() have no
// listener and are not counted.
void StackCore::account(ConnectionState& c) {
  bool live = c.inTable && c.listener != 0 && c.tcb.state() != TcpState::Closed;
  bool pending = live && !c.handedOut;
  bool open = live && c.tcb.state() != TcpState::TimeWait;
  // Returning before the lookup matters: usage[] would create an entry for a group that has
  // nothing to count.
  if (pending == c.countedPending && open == c.countedOpen) return;
  GroupUsage& u = usage[c.group];
  if (pending != c.countedPending) {
    c.countedPending = pending;
    if (pending) {
      ++u.pending;
    } else if (u.pending > 0) {
      --u.pending;
    }
    // The listener may have been removed since; then only the group's count changes.
    auto l = listeners.find(c.listener);
    if (l != listeners.end()) {
      if (pending) {
        ++l->second.pending;
      } else if (l->second.pending > 0) {
        --l->second.pending;
      }
    }
  }
  if (open != c.countedOpen) {
    c.countedOpen = open;
    if (open) {
      ++u.open;
    } else if (u.open > 0) {
      --u.open;
    }
  }
  // Dropping empty groups keeps the map from growing with every group ever seen. The reference u
  // is invalid after this.
  if (u.pending == 0 && u.open == 0) usage.erase(c.group);
}

// Call this under the lock after every change to the Tcb. It hands out a newly established
// connection, then either removes a closed one or moves its timer entry and counts, and finally
// wakes waiters.
void StackCore::settle(const std::shared_ptr<ConnectionState>& c) {
  const Tcb& tcb = c->tcb;
  if (!c->handedOut && c->listener != 0 && tcb.synchronized() && tcb.state() != TcpState::Closed) {
    // Set before anything else so that later segments cannot hand the same connection out twice.
    c->handedOut = true;
    auto l = listeners.find(c->listener);
    if (l != listeners.end()) {
      ++stats.connectionsAccepted;
      accepted.emplace_back(l->second.handler,
                            std::make_shared<Connection>(shared_from_this(), c));
    } else {
      // The listener went away during the handshake: nobody will take the connection.
      PacketQueue out;
      c->userClosed = true;
      c->tcb.abort(out);
      queue(out, c->key.peer);
    }
  }

  if (tcb.state() == TcpState::Closed || !c->inTable) {
    removeFromTable(*c);
  } else {
    auto next = tcb.nextDeadline();
    if (next != c->scheduled) {
      // The old deadline is part of the timer's key, so the entry must be erased before scheduled
      // is overwritten.
      if (c->scheduled) timers.erase({*c->scheduled, c.get()});
      c->scheduled = next;
      if (next) {
        timers.insert({*next, c.get()});
        // The timer thread needs waking only when this deadline is more than a granularity
        // before its planned wake-up (see timerLoop); short-lived timers of busy connections
        // (retransmission, delayed ACK) then cost no thread wake-up each time they are set.
        if (!options.manualTimers && timerSleeping &&
            (!timerSleepsUntil || *next + options.timerGranularity < *timerSleepsUntil)) {
          timerWake.notify_one();
        }
      }
    }
    account(*c);
  }
  c->changed.notify_all();
  std::size_t space = tcb.writeSpace();
  // Writers wake once a quarter of the send buffer is free, 16 KiB of 64 KiB for example, rather
  // than for every few acknowledged bytes. With no space they wake only if writing has ended, so
  // that they can return.
  if (space == 0 ? (tcb.writeClosed() || tcb.state() == TcpState::Closed)
                 : space >= std::max<std::size_t>(options.tcp.sendBuffer / 4, 1)) {
    c->writable.notify_all();
  }
}

void StackCore::runTimers() {
  // The clock is read once, so timers that fall due while the loop runs wait for the next call.
  TimePoint current = now();
  PacketQueue out;
  while (!timers.empty() && timers.begin()->first <= current) {
    ConnectionState* raw = timers.begin()->second;
    timers.erase(timers.begin());
    // Must be cleared before settle(): if onTimer() asked for the same deadline again, settle()
    // would see no change and leave the connection without a timer.
    raw->scheduled.reset();
    // Removal from the table unschedules, so this finds raw itself.
    auto it = connections.find(raw->key);
    if (it == connections.end() || it->second.get() != raw) continue;
    auto c = it->second;
    c->tcb.onTimer(current, out);
    queue(out, c->key.peer);
    settle(c);
  }
}

// Sends queued packets with the lock released around the output. Only one thread sends at a time;
// others leave their packets in outQueue, where the loop picks them up, which keeps output calls
// from overlapping. Other threads may change any shared state meanwhile, so callers must not keep
// iterators across this call.
void StackCore::flush(std::unique_lock<std::mutex>& lock) {
  if (flushing || outQueue.empty()) return;
  flushing = true;
  flusher = std::this_thread::get_id();
  while (!outQueue.empty()) {
    std::vector<OutPacket> batch;
    // Swapping the whole queue out preserves its order and lets the output callback itself cause
    // new packets, which go out in the next round.
    batch.swap(outQueue);
    stats.sent += batch.size();
    lock.unlock();
    for (const auto& packet : batch) {
      try {
        options.output(packet.bytes, packet.to);
      } catch (...) {
        // The output must not throw; if it does, the packet is lost like any other and the
        // protocol recovers from it.
      }
    }
    lock.lock();
  }
  flushing = false;
  flusher = {};
  drained.notify_all();
}

void StackCore::flushAll(std::unique_lock<std::mutex>& lock) {
  flush(lock);
  // Called from inside the output callback, this thread is the flusher, and waiting for the flush
  // to end would mean waiting for itself.
  if (flusher == std::this_thread::get_id()) return;
  // Another thread may still be sending our packets; the wait for it is limited to one second.
  drained.wait_for(lock, std::chrono::seconds(1), [this] { return !flushing && outQueue.empty(); });
}

// Returns with the lock released, so a caller that goes on must lock again. The accepted list is
// taken after flush(), which also picks up connections established by other threads while the lock
// was free.
void StackCore::finish(std::unique_lock<std::mutex>& lock) {
  flush(lock);
  std::vector<Accepted> handlers;
  handlers.swap(accepted);
  lock.unlock();
  for (auto& [handler, connection] : handlers) {
    if (!handler) continue;
    try {
      handler(std::move(connection));
    } catch (...) {
      // A throwing handler must not unwind into the packet path; the connection it dropped
      // is closed by its destructor.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stack

namespace {

constexpr Duration kBusyTimerHorizon = std::chrono::seconds(2);

// Owns a reference to the core, so the loop can finish even when close() had to detach the thread.
void timerLoop(std::shared_ptr<StackCore> core) {
  std::unique_lock lock(core->mutex);
  while (!core->closed) {
    std::optional<TimePoint> next;
    if (!core->timers.empty()) next = core->timers.begin()->first;
    if (next && *next <= core->now()) {
      core->runTimers();
      core->finish(lock);
      // finish() released the lock, and the loop condition reads closed under it.
      lock.lock();
      continue;
    }
    core->timerSleeping = true;
    // While connections are busy (a timer due soon) the thread polls at the granularity, so
    // that the timers they set and cancel all the time need no wake-up; with only distant
    // timers left (TIME-WAIT) it sleeps until the first of them.
    TimePoint now = core->now();
    // At a granularity of 10 ms, a timer due in 1.5 s gives a 10 ms sleep, while one due in 30 s
    // gives a sleep of 30 s.
    if (next && *next <= now + kBusyTimerHorizon) {
      next = std::min(*next, now + core->options.timerGranularity);
    }
    // settle() compares new deadlines with this value; empty means an open-ended sleep that any
    // new timer must interrupt.
    core->timerSleepsUntil = next;
    if (next) {
      core->timerWake.wait_until(lock, *next);
    } else {
      core->timerWake.wait(lock);
    }
    core->timerSleeping = false;
  }
}

bool impossibleSource(Ipv4Address source, Ipv4Address self) {
  return source.isUnspecified() || source.isLimitedBroadcast() || source.isMulticast() ||
         source.isLoopback() || source == self;
}

// The reply of a closed port (RFC 9293, CLOSED state).
std::vector<std::uint8_t> resetFor(const Ipv4Packet& ip, const TcpSegment& seg,
                                   std::uint16_t ipId) {
  TcpHeader h;
  h.source = ip.destination;
  h.destination = ip.source;
  h.sourcePort = seg.destinationPort;
  h.destinationPort = seg.sourcePort;
  // The sender's own ack is the sequence number it expects next, so it becomes that of the reset.
  // Without one, the reset acknowledges what was sent: seq 1000 with length() 1 gives ack 1001,
  // modulo 2^32.
  if (seg.has(kAck)) {
    h.seq = seg.ack;
    h.flags = kRst;
  } else {
    h.seq = 0;
    h.ack = seg.seq + seg.length();
    h.flags = kRst | kAck;
  }
  return buildTcpPacket(h, {}, ipId);
}

}  // namespace

Result<std::unique_ptr<Stack>> Stack::create(StackOptions options) {
  if (!options.output) return fail("create network stack: no output function");
  if (options.address.isUnspecified()) return fail("create network stack: no local address");
  auto core = std::make_shared<StackCore>(std::move(options));
  if (!core->options.manualTimers) {
    try {
      core->timerThread = std::thread(timerLoop, core);
    } catch (const std::system_error& e) {
      return fail(Error::fromErrno(e.code().value(), "create network stack: start timer thread"));
    }
  }
  return std::unique_ptr<Stack>(new Stack(std::move(core)));
}

Stack::Stack(std::shared_ptr<StackCore> core) : core_(std::move(core)) {}

Stack::~Stack() { close(); }

Ipv4Address Stack::address() const { return core_->options.address; }

// Parses and verifies the packet before locking, then applies the result under the lock: drop and
// count, answer directly, pass to an existing connection, or open a new one.
void Stack::deliver(std::span<const std::uint8_t> packet, const PeerId& from) {
  auto ip = parseIpv4(packet);
  // The optional stays empty unless this is TCP for our address; the expected inside holds the
  // segment or the reason to drop it.
  std::optional<std::expected<TcpSegment, TcpDrop>> tcp;
  if (ip && ip->protocol == kProtocolTcp && ip->destination == core_->options.address) {
    tcp = parseTcp(ip->payload, ip->source, ip->destination);
  }
  // Asked before the lock is taken: the owner's function may take locks of its own.
  PeerId group = from;
  // Only a SYN without ACK can open a connection, so no other segment needs its group.
  if (core_->options.groupOf && tcp && *tcp && (*tcp)->has(kSyn) && !(*tcp)->has(kAck)) {
    group = core_->options.groupOf(from);
  }

  std::unique_lock lock(core_->mutex);
  if (core_->closed) return;
  StackStats& stats = core_->stats;
  ++stats.received;
  if (!ip) {
    switch (ip.error()) {
      case Ipv4Drop::BadChecksum: ++stats.badChecksum; break;
      case Ipv4Drop::Fragment: ++stats.fragments; break;
      case Ipv4Drop::HasOptions: ++stats.ipOptions; break;
      default: ++stats.malformed; break;
    }
    return;
  }
  if (ip->destination != core_->options.address ||
      impossibleSource(ip->source, core_->options.address)) {
    ++stats.notForUs;
    return;
  }
  if (ip->protocol == kProtocolIcmp) {
    // ICMP that gets no reply here is counted only as received.
    if (auto reply = echoReplyFor(*ip, core_->nextIpId())) {
      ++stats.echoReplies;
      core_->outQueue.push_back({from, std::move(*reply)});
      core_->finish(lock);
    }
    return;
  }
  if (ip->protocol != kProtocolTcp) {
    ++stats.unsupportedProtocol;
    return;
  }
  // tcp has a value here, because the checks above have returned for every packet that was not
  // parsed as TCP.
  if (!*tcp) {
    if (tcp->error() == TcpDrop::BadChecksum) {
      ++stats.badChecksum;
    } else {
      ++stats.malformed;
    }
    return;
  }
  const TcpSegment& seg = **tcp;
  TimePoint now = core_->now();
  PacketQueue out;

  // The sending peer is part of the key, so a segment from another peer with the same address and
  // ports finds a different connection or none.
  ConnectionKey key = connectionKey(from, ip->source, seg.sourcePort, seg.destinationPort);
  auto found = core_->connections.find(key);
  if (found != core_->connections.end()) {
    auto c = found->second;
    bool reopen = c->tcb.acceptsNewSyn(seg);
    if (!reopen) {
      c->tcb.onSegment(seg, now, out);
      core_->queue(out, from);
      core_->settle(c);
      core_->finish(lock);
      return;
    }
    core_->removeFromTable(*c);  // TIME-WAIT makes way for the new connection
  }

  // listen() refuses ports that another listener has, so at most one listener can match.
  auto listener = std::find_if(core_->listeners.begin(), core_->listeners.end(), [&](auto& l) {
    return std::any_of(l.second.ports.begin(), l.second.ports.end(),
                       [&](const PortRange& r) { return r.contains(seg.destinationPort); });
  });
  if (listener == core_->listeners.end()) {
    // A reset is never answered with a reset, or two closed ends could keep answering each other.
    if (!seg.has(kRst)) {
      ++stats.resetsToClosedPorts;
      core_->outQueue.push_back({from, resetFor(*ip, seg, core_->nextIpId())});
      core_->finish(lock);
    }
    return;
  }

  // LISTEN (RFC 9293): resets are ignored, stray ACKs reset, SYNs open.
  if (seg.has(kRst)) return;
  if (seg.has(kAck)) {
    core_->outQueue.push_back({from, resetFor(*ip, seg, core_->nextIpId())});
    core_->finish(lock);
    return;
  }
  if (!seg.has(kSyn)) return;
  if (listener->second.pending >= core_->options.maxPendingPerListener) {
    ++stats.synsDropped;
    return;
  }
  // Uses find() so that merely checking creates no entry. With a limit of 8 handshakes, the ninth
  // SYN is dropped while 8 are pending.
  if (auto u = core_->usage.find(group); u != core_->usage.end()) {
    if (u->second.pending >= core_->options.maxPendingPerGroup ||
        u->second.open >= core_->options.maxConnectionsPerGroup) {
      ++stats.synsOverGroupLimit;
      return;
    }
  }
  // Checked last because it may evict a TIME-WAIT entry, which a SYN refused by the other limits
  // should not cost.
  if (!core_->roomForOneMore()) {
    ++stats.synsDropped;
    return;
  }
  TcbAddress address{core_->options.address, seg.destinationPort, ip->source, seg.sourcePort};
  auto c = std::make_shared<ConnectionState>(
      Tcb(core_->options.tcp, address, core_->isn.next(address, now)));
  c->key = key;
  c->group = group;
  c->listener = listener->first;
  // Must be set before settle(), which treats a connection outside the table as finished and would
  // neither schedule its timer nor count it.
  c->inTable = true;
  core_->connections.emplace(key, c);
  c->tcb.openFrom(seg, now, out);
  core_->queue(out, from);
  core_->settle(c);
  core_->finish(lock);
}

Result<ListenerId> Stack::listen(std::vector<PortRange> ports, AcceptHandler onAccept) {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return fail(Error::wrap(kClosed, "listen"));
  if (ports.empty()) return fail("listen: no ports");
  // All ranges are checked before anything is stored, so a failing call changes nothing.
  for (const auto& r : ports) {
    if (r.first == 0 || r.first > r.last) {
      return fail("listen: invalid port range " + std::to_string(r.first) + "-" +
                  std::to_string(r.last));
    }
    for (const auto& [id, l] : core_->listeners) {
      for (const auto& other : l.ports) {
        // Two ranges overlap when each starts no later than the other ends: 4100-4110 and
        // 4105-4120 do, and the message names port 4105.
        if (r.first <= other.last && other.first <= r.last) {
          return fail("listen: port " + std::to_string(std::max(r.first, other.first)) +
                      " already has a listener");
        }
      }
    }
  }
  ListenerId id = core_->nextListener++;
  core_->listeners.emplace(id, Listener{std::move(ports), std::move(onAccept), 0});
  return id;
}

void Stack::stopListening(ListenerId id) {
  AcceptHandler dropped;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->listeners.find(id);
    if (it == core_->listeners.end()) return;
    dropped = std::move(it->second.handler);
    core_->listeners.erase(it);
  }
  // The handler is destroyed here, outside the lock: it may own connections.
}

Result<std::shared_ptr<Connection>> Stack::connect(const Context& ctx, Ipv4Address remote,
                                                   std::uint16_t port, const PeerId& peer) {
  std::string what = "connect to " + Ipv4Endpoint{remote, port}.toString();
  if (port == 0) return fail(what + ": port 0");
  if (remote.isUnspecified() || remote.isMulticast() || remote.isLimitedBroadcast()) {
    return fail(what + ": not a unicast address");
  }
  std::shared_ptr<ConnectionState> c;
  {
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return fail(Error::wrap(kClosed, what));
    // A client that opens many short connections fills the table with its own TIME-WAIT
    // entries; they make way as they do for connections opened from outside.
    if (!core_->roomForOneMore()) return fail(what + ": too many connections");
    // 65535 - 49152 + 1 = 16384 ports. A start of 20000 leaves 3616 and tries port 52768 first;
    // the loop then visits each port once. As 16384 divides 2^32, overflow of start + i skips
    // none.
    const std::uint32_t range = StackOptions::kEphemeralLast - StackOptions::kEphemeralFirst + 1;
    std::uint32_t start = core_->isn.portOffset(remote, port) + core_->ephemeralCounter++;
    std::optional<std::uint16_t> local;
    for (std::uint32_t i = 0; i < range; ++i) {
      auto candidate = static_cast<std::uint16_t>(StackOptions::kEphemeralFirst + (start + i) % range);
      // A port is taken only for this peer, remote address and remote port, so the same local port
      // can serve other destinations.
      if (!core_->connections.contains(connectionKey(peer, remote, port, candidate))) {
        local = candidate;
        break;
      }
    }
    if (!local) return fail(what + ": no free local port");
    TimePoint now = core_->now();
    TcbAddress address{core_->options.address, *local, remote, port};
    c = std::make_shared<ConnectionState>(
        Tcb(core_->options.tcp, address, core_->isn.next(address, now)));
    c->key = connectionKey(peer, remote, port, *local);
    c->group = peer;
    c->inTable = true;
    // Keeps settle() from looking for a listener; connect() itself returns the Connection.
    c->handedOut = true;
    core_->connections.emplace(c->key, c);
    PacketQueue out;
    c->tcb.open(now, out);
    core_->queue(out, peer);
    core_->settle(c);
    core_->finish(lock);
  }

  auto core = core_;
  // Registered without the lock, since the callback takes it. Taking it also means the wake-up
  // cannot fall between the ctx.err() check and the wait below. The lock declared after watch is
  // released first on return, so a running callback can still finish.
  DoneRegistration watch = ctx.onDone([core, c] {
    std::lock_guard lock(core->mutex);
    c->wakeAll();
  });
  std::unique_lock lock(core_->mutex);
  for (;;) {
    if (core_->closed) return fail(Error::wrap(kClosed, what));
    // Tested before the context, so a handshake that completes just as ctx ends still counts as
    // success.
    if (c->tcb.synchronized() && c->tcb.state() != TcpState::Closed) break;
    if (c->tcb.state() == TcpState::Closed) {
      switch (c->tcb.error()) {
        case TcbError::Refused: return fail(Error::wrap(kConnectionRefused, what));
        case TcbError::TimedOut: return fail(Error::wrap(kConnectionTimedOut, what));
        case TcbError::Reset: return fail(Error::wrap(kConnectionReset, what));
        case TcbError::None: return fail(Error::wrap(kConnectionAborted, what));
      }
    }
    if (auto err = ctx.err()) {
      PacketQueue out;
      c->userClosed = true;
      c->tcb.abort(out);
      core_->queue(out, peer);
      core_->settle(c);
      core_->finish(lock);
      return fail(Error::wrap(*err, what));
    }
    c->changed.wait(lock);
  }
  ++core_->stats.connectionsOpened;
  lock.unlock();
  return std::make_shared<Connection>(core_, c);
}

void Stack::abortConnectionsWith(const PeerId& peer) {
  std::unique_lock lock(core_->mutex);
  // Collected first because settle() erases closed connections from the table, which would
  // invalidate the iteration.
  std::vector<std::shared_ptr<ConnectionState>> victims;
  for (auto& [key, c] : core_->connections) {
    if (key.peer == peer) victims.push_back(c);
  }
  PacketQueue out;
  for (auto& c : victims) {
    if (!c->userClosed && c->tcb.state() != TcpState::TimeWait) c->abortedBy = &kConnectionAborted;
    c->tcb.abort(out);
    core_->queue(out, peer);
    core_->settle(c);
  }
  // The caller cuts the peer off next: the resets must have left by then.
  core_->flushAll(lock);
  core_->finish(lock);
}

void Stack::tick() {
  std::unique_lock lock(core_->mutex);
  if (core_->closed) return;
  core_->runTimers();
  core_->finish(lock);
}

std::optional<TimePoint> Stack::nextTimer() const {
  std::lock_guard lock(core_->mutex);
  if (core_->timers.empty()) return std::nullopt;
  return core_->timers.begin()->first;
}

bool Stack::outputPending() const {
  std::lock_guard lock(core_->mutex);
  // Both parts are needed: during a flush the batch has already left outQueue but may not have
  // reached the output.
  return core_->flushing || !core_->outQueue.empty();
}

void Stack::close() {
  std::unique_lock lock(core_->mutex);
  if (core_->closed) return;
  // Set first, because flush() below releases the lock and other threads must already find the
  // stack closed.
  core_->closed = true;
  PacketQueue out;
  // Moving the table out keeps the connections alive until the lock is released. With timers and
  // usage cleared as a whole, each connection only needs its own marks reset, so that later calls
  // on it touch neither.
  auto connections = std::move(core_->connections);
  core_->connections.clear();
  core_->timers.clear();
  core_->usage.clear();
  for (auto& [key, c] : connections) {
    c->scheduled.reset();
    c->inTable = false;
    c->tcb.abort(out);
    core_->queue(out, key.peer);
    c->wakeAll();
  }
  auto listeners = std::move(core_->listeners);
  core_->listeners.clear();
  core_->timerWake.notify_all();
  core_->flush(lock);
  std::vector<StackCore::Accepted> accepted;
  accepted.swap(core_->accepted);
  lock.unlock();
  // Connections and handlers are released here, without the lock.
  accepted.clear();
  listeners.clear();
  connections.clear();
  // The lock must be free here, since the timer thread has to take it again to see closed and
  // leave its loop. With manualTimers there is no thread to join.
  if (core_->timerThread.joinable()) {
    if (core_->timerThread.get_id() == std::this_thread::get_id()) {
      core_->timerThread.detach();  // closed from the output callback on the timer thread
    } else {
      core_->timerThread.join();
    }
  }
}

StackStats Stack::stats() const {
  std::lock_guard lock(core_->mutex);
  return core_->stats;
}

std::size_t Stack::connectionCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->connections.size();
}

std::size_t Stack::connectionCountWith(const PeerId& peer) const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(std::count_if(core_->connections.begin(), core_->connections.end(),
                                                [&](const auto& entry) { return entry.first.peer == peer; }));
}

}  // namespace velon::tunnelnet::netstack
