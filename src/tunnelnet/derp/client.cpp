#include "tunnelnet/derp/client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/thread_start.h"
#include "base/wake_clock.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "tunnelnet/derp/client_session.h"
#include "tunnelnet/derp/node_probe.h"

namespace velon::tunnelnet::derp {

// Named rather than anonymous: a class of this file with external linkage holds these, and
// in a unity batch an anonymous namespace would give it members of internal linkage.
namespace derp_client_parts {

using Clock = std::chrono::steady_clock;

std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

Result<std::uint16_t> nodePort(const Node& node) {
  int port = dialPort(node);
  if (port <= 0 || port > 65535) return fail("relay node " + node.Name + " has a bad port " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

std::string millisText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// One relay connection. Reads happen on the I/O thread only; writes come from any thread.
struct Connection {
  Connection(Context c, const ClientTiming& timing)
      : ctx(std::move(c)), liveness(timing.pingAfterIdle, timing.pongTimeout, Clock::now()) {}
  Context ctx;  // cancelled to end the connection
  std::unique_ptr<net::Stream> stream;
  std::mutex writeMutex;
  std::atomic<std::int64_t> writeSince{0};  // steady ticks of the write in progress, 0 if none

  // Guards what follows; never held while writing or calling out.
  std::mutex stateMutex;
  Liveness liveness;
  std::optional<Error> endReason;          // why the client itself ended it
  bool endedByCheck = false;               // ended by a check the owner asked for
  bool endedToMove = false;                // ended to go back to an earlier node
  std::optional<Client::Check> pendingCheck;
  std::string checkReason;
  bool probing = false;  // a probe asked for waits for the answer to a ping

  Status write(const Context& writeCtx, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writeMutex);
    return writeLocked(writeCtx, bytes);
  }
  // For the watchdog, which must never wait behind a stuck write (it is the one that ends it):
  // false when another write is in progress. The ping counts as sent before it is written: its
  // answer may be read before this thread runs again.
  bool tryPing(const Context& writeCtx, const PingData& data, Status& result) {
    std::unique_lock lock(writeMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    {
      std::lock_guard state(stateMutex);
      liveness.pingSent(data, Clock::now());
    }
    result = writeLocked(writeCtx, encodeFrame(FrameType::Ping, data));
    return true;
  }
  // Ends the connection with its reason; the first reason given is the one kept.
  void end(Error reason, bool byCheck = false, bool toMove = false) {
    {
      std::lock_guard lock(stateMutex);
      if (!endReason) {
        endReason = std::move(reason);
        endedByCheck = byCheck;
        endedToMove = toMove;
      }
    }
    ctx.cancel();
  }

 private:
  Status writeLocked(const Context& writeCtx, std::span<const std::uint8_t> bytes) {
    writeSince = nowTicks();
    Status written = stream->writeAll(writeCtx, bytes);
    writeSince = 0;
    if (!written) ctx.cancel();
    return written;
  }
};

// How a dial that never reached the login failed, for the reconnect schedule.
AttemptFailure failureOf(const Error& err, bool connectTimedOut) {
  if (connectTimedOut || isTimeout(err)) return AttemptFailure::Silent;
#ifdef _WIN32
  constexpr long kNetUnreachable = 10051, kHostUnreachable = 10065;
  if (hasWin32Code(err, kNetUnreachable) || hasWin32Code(err, kHostUnreachable)) return AttemptFailure::NoRoute;
#else
  if (hasErrno(err, ENETUNREACH) || hasErrno(err, EHOSTUNREACH)) return AttemptFailure::NoRoute;
#endif
  return AttemptFailure::Reached;
}

// The reason a route check gives for replacing a connection, or nothing when the route still
// leaves from the connection's own address (or the stream cannot tell).
std::optional<Error> routeMoved(const net::Stream& stream) {
  auto addresses = stream.addresses();
  if (!addresses) return std::nullopt;
  auto source = net::routeSource(addresses->remote);
  if (!source) return Error::wrap(source.error(), "the network changed");
  if (*source == addresses->local) return std::nullopt;
  return Error("the network changed: the relay is now reached from " + *source + ", not " + addresses->local);
}

}  // namespace derp_client_parts
using namespace derp_client_parts;

Result<std::unique_ptr<net::Stream>> dialNode(const Context& ctx, const Node& node) {
  std::uint16_t port = VELON_TRY(nodePort(node));
  net::TlsOptions tls{tlsServerName(node), node.InsecureForTests};
  tls.tcp = {.connectTimeout = kTcpConnectTimeout, .userTimeout = kTcpUserTimeout};
  return net::dialTls(ctx, dialHost(node), port, tls);
}

Result<std::unique_ptr<net::Stream>> dialNodePlainForTests(const Context& ctx, const Node& node) {
  std::uint16_t port = VELON_TRY(nodePort(node));
  return net::dialTcp(ctx, dialHost(node), port, net::systemLookup,
                      {.connectTimeout = kTcpConnectTimeout, .userTimeout = kTcpUserTimeout});
}

struct Client::Impl {
  ClientOptions options;
  std::vector<Node> nodes;
  Context run = Context::background();

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::shared_ptr<Connection> current;  // logged in, usable for sending
  bool closed = false;
  bool retryNow = false;  // a check asked for while no connection was logged in
  int logins = 0;
  std::optional<NodeChoice> choice;
  std::optional<std::size_t> returning;  // the earlier node the connection was ended to go back to

  std::thread io;
  std::thread watchdog;
  std::thread prober;  // only in a region of several nodes
  HealthLog healthLog;  // the I/O thread's
  // The I/O thread's: a connection was ended to go back to an earlier node, and its loss was
  // not told to the owner; it is told only if the move fails.
  bool lossUntold = false;
  // The I/O thread's: nodes failed one after another since the last connection that stayed up.
  std::size_t failedInRound = 0;

  void ioLoop();
  void watchdogLoop();
  void probeLoop();
  // After a connection or an attempt ended: where the next attempt goes. A connection ended by
  // the owner's check is tried again where it was; a failed node gives way to the next.
  void chooseNext(bool loggedIn, bool endedByCheck);
  std::vector<LogAttr> nodeAttrs(const Node& node) const {
    return {{"region", options.region.RegionCode}, {"node", node.Name}, {"host", nodeHostText(node)}};
  }
  void tellConnection(bool connected, std::optional<Error> reason, const Node& node) {
    if (options.onConnection) options.onConnection({connected, std::move(reason), node.Name, nodeHostText(node)});
  }
  // Waits before the next attempt; ends early when a check is asked for. True when closed.
  bool waitBeforeRetry(std::chrono::milliseconds wait, bool& urgent);
  // Connects to node and serves the connection until it ends. loggedInAt tells whether and
  // when the login succeeded; notice carries a restarting relay's advice.
  // moving: it was ended to go back to an earlier node.
  Status serve(const Node& node, std::optional<Clock::time_point>& loggedInAt,
               std::optional<RestartingMessage>& notice, bool& endedByCheck, bool& moving, AttemptFailure& failure);
  void dispatch(std::vector<SessionEvent>& events, const std::shared_ptr<Connection>& conn, const Node& node,
                std::optional<Clock::time_point>& loggedInAt, std::optional<RestartingMessage>& notice);
  // One pass of the watchdog over the logged-in connection; the time of its next pass.
  Clock::time_point watch(const std::shared_ptr<Connection>& conn, Clock::time_point now);
  std::chrono::nanoseconds wakeClock() const {
    return options.timing.wakeClock ? options.timing.wakeClock() : wakeClockNow();
  }
};

void Client::Impl::chooseNext(bool loggedIn, bool endedByCheck) {
  std::lock_guard lock(mutex);
  if (auto back = std::exchange(returning, std::nullopt)) {
    choice->moveTo(*back);
  } else if (!loggedIn || !endedByCheck) {
    choice->unreachable();
  }
}

void Client::Impl::ioLoop() {
  const ClientTiming& t = options.timing;
  std::mt19937 random(std::random_device{}());
  ReconnectSchedule schedule({.fastInterval = t.fastRetry,
                              .lossWindow = t.lossWindow,
                              .backoffMin = t.backoffMin,
                              .backoffMax = t.backoffMax,
                              .stableAfter = t.stableAfter},
                             [&random] { return std::uniform_real_distribution<double>(-1.0, 1.0)(random); });
  while (!run.done()) {
    Node node;
    {
      std::lock_guard lock(mutex);
      node = nodes[choice->current()];
    }
    std::optional<Clock::time_point> loggedInAt;
    std::optional<RestartingMessage> notice;
    bool endedByCheck = false;
    bool moving = false;
    AttemptFailure failure = AttemptFailure::Reached;
    Status result = serve(node, loggedInAt, notice, endedByCheck, moving, failure);
    if (run.done()) break;
    const Error& error = result ? Error("connection closed") : result.error();
    std::optional<Clock::duration> upFor;
    std::vector<LogAttr> attrs = nodeAttrs(node);
    attrs.emplace_back("error", error);
    if (loggedInAt) {
      if (!moving) options.logger.logRecord(LogLevel::Warn, "relay connection lost", attrs);
      upFor = Clock::now() - *loggedInAt;
    } else {
      options.logger.logRecord(LogLevel::Warn, "unable to connect to relay", attrs);
      if (std::exchange(lossUntold, false)) {
        tellConnection(false, error, node);  // the move failed: the owner hears of the loss now
      } else if (options.onConnectFailure) {
        options.onConnectFailure(error);
      }
    }
    chooseNext(loggedInAt.has_value(), endedByCheck);
    auto now = Clock::now();
    std::chrono::milliseconds wait(0);
    bool urgent = false;
    {
      std::lock_guard lock(mutex);
      urgent = std::exchange(retryNow, false);
    }
    // A failed node gives way to the next at once while the region has nodes not tried since
    // the last connection that stayed up: trying another relay costs the failed one nothing.
    // The schedule's waits come between rounds, so a region whose relays all accept the login
    // and drop the connection is not hammered either.
    bool counted = !endedByCheck && !moving;
    if (upFor && *upFor >= t.stableAfter) failedInRound = 0;
    if (counted) ++failedInRound;
    bool untriedAhead = counted && failedInRound % nodes.size() != 0;
    if (endedByCheck || urgent || moving) {
      // The owner's check found it dead, or asked while this attempt ran: try again at once.
      schedule.urgent(now);
    } else if (untriedAhead) {
      if (upFor) (void)schedule.next(upFor, notice, now, failure);  // a loss still opens its fast window
    } else {
      wait = schedule.next(upFor, notice, now, failure);
    }
    if (wait > std::chrono::milliseconds(0)) {
      if (waitBeforeRetry(wait, urgent)) break;
      if (urgent) schedule.urgent(Clock::now());
    }
  }
}

bool Client::Impl::waitBeforeRetry(std::chrono::milliseconds wait, bool& urgent) {
  DoneRegistration wake = run.onDone([this] {
    std::lock_guard lock(mutex);
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait_for(lock, wait, [this] { return closed || retryNow || run.done(); });
  urgent = std::exchange(retryNow, false);
  return closed || run.done();
}

Status Client::Impl::serve(const Node& node, std::optional<Clock::time_point>& loggedInAt,
                           std::optional<RestartingMessage>& notice, bool& endedByCheck, bool& moving,
                           AttemptFailure& failure) {
  auto conn = std::make_shared<Connection>(run.withCancel(), options.timing);
  Context connecting = conn->ctx.withTimeout(options.timing.connectTimeout);
  auto stream = options.dial ? options.dial(connecting, node) : dialNode(connecting, node);
  if (!stream) {
    bool timedOut = connecting.done() && !conn->ctx.done();
    failure = failureOf(stream.error(), timedOut);
    if (timedOut) return fail(Error("no answer from the relay within " + millisText(options.timing.connectTimeout)));
    return fail(stream.error());
  }
  conn->stream = std::move(*stream);

  ClientSession session(options.privateKey, node.HostName.empty() ? dialHost(node) : node.HostName,
                        options.homeRelay);
  Status outcome;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const Context& ctx = loggedInAt ? conn->ctx : connecting;
    std::vector<std::uint8_t> output = session.takeOutput();
    if (!output.empty()) {
      Status written = conn->write(ctx, output);
      if (!written) {
        outcome = wrap(written.error(), "write to relay");
        break;
      }
    }
    auto n = conn->stream->readSome(ctx, buffer);
    if (!n) {
      outcome = wrap(n.error(), "read from relay");
      break;
    }
    {
      std::lock_guard lock(conn->stateMutex);
      conn->liveness.received(Clock::now());
    }
    Status received = session.receive(std::span(buffer.data(), *n));
    // Events decoded before a bad frame are still delivered.
    std::vector<SessionEvent> events = session.takeEvents();
    dispatch(events, conn, node, loggedInAt, notice);
    if (!received) {
      outcome = wrap(received.error(), "relay protocol");
      break;
    }
  }
  {
    // The client's own reason (no answer to a ping, a stuck write, a changed network) says more
    // than the cancelled read it caused.
    std::lock_guard lock(conn->stateMutex);
    if (conn->endReason) outcome = fail(*conn->endReason);
    endedByCheck = conn->endedByCheck;
    moving = conn->endedToMove;
  }
  if (!loggedInAt && !outcome && connecting.done() && !conn->ctx.done()) {
    outcome = fail(Error("no login answer from the relay within " + millisText(options.timing.connectTimeout)));
  }

  bool wasCurrent = false;
  {
    std::lock_guard lock(mutex);
    if (current == conn) {
      current.reset();
      wasCurrent = true;
    }
  }
  conn->ctx.cancel();
  conn->stream->close();
  changed.notify_all();
  if (wasCurrent && moving) {
    lossUntold = true;
  } else if (wasCurrent) {
    tellConnection(false, outcome ? Error("connection closed") : outcome.error(), node);
  }
  return outcome;
}

void Client::Impl::dispatch(std::vector<SessionEvent>& events, const std::shared_ptr<Connection>& conn,
                            const Node& node, std::optional<Clock::time_point>& loggedInAt,
                            std::optional<RestartingMessage>& notice) {
  for (SessionEvent& event : events) {
    if (std::holds_alternative<LoggedIn>(event)) {
      loggedInAt = Clock::now();
      {
        std::lock_guard lock(conn->stateMutex);
        conn->liveness = Liveness(options.timing.pingAfterIdle, options.timing.pongTimeout, *loggedInAt);
      }
      {
        std::lock_guard lock(mutex);
        current = conn;
        ++logins;
        choice->loggedIn(*loggedInAt);
      }
      changed.notify_all();
      lossUntold = false;
      options.logger.logRecord(LogLevel::Info, "connected to relay", nodeAttrs(node));
      tellConnection(true, std::nullopt, node);
    } else if (auto* packet = std::get_if<PacketReceived>(&event)) {
      if (options.onPacket) options.onPacket(packet->source, packet->packet);
    } else if (auto* gone = std::get_if<PeerGoneReceived>(&event)) {
      if (options.onPeerGone) options.onPeerGone(gone->message.key, gone->message.reason);
    } else if (auto* pong = std::get_if<PongReceived>(&event)) {
      bool probed = false;
      {
        std::lock_guard lock(conn->stateMutex);
        probed = conn->liveness.pong(pong->data, Clock::now()) && std::exchange(conn->probing, false);
      }
      if (probed) {
        options.logger.debug("the relay connection answered the check", {{"region", options.region.RegionCode}});
      }
    } else if (auto* health = std::get_if<HealthReceived>(&event)) {
      auto entry = healthLog.take(health->problem, Clock::now());
      if (!entry) continue;
      if (entry->problem.empty()) {
        options.logger.info("relay reports no problem",
                            {{"region", options.region.RegionCode}, {"skipped", entry->skipped}});
      } else {
        options.logger.warn("relay reports a problem", {{"region", options.region.RegionCode},
                                                        {"problem", entry->problem},
                                                        {"skipped", entry->skipped}});
      }
    } else if (auto* restarting = std::get_if<RestartingReceived>(&event)) {
      notice = restarting->message;
      options.logger.info("relay is restarting",
                          {{"region", options.region.RegionCode},
                           {"reconnectInMs", static_cast<unsigned long>(restarting->message.reconnectInMs)},
                           {"tryForMs", static_cast<unsigned long>(restarting->message.tryForMs)}});
    }
  }
}

Clock::time_point Client::Impl::watch(const std::shared_ptr<Connection>& conn, Clock::time_point now) {
  const ClientTiming& t = options.timing;
  std::optional<Check> check;
  std::string checkReason;
  {
    std::lock_guard lock(conn->stateMutex);
    check = std::exchange(conn->pendingCheck, std::nullopt);
    checkReason = std::move(conn->checkReason);
  }
  if (check == Check::Redial) {
    conn->end(Error("replaced at once: " + checkReason), true);
    return now + t.watchdogMaxSleep;
  }
  if (check == Check::Probe) {
    options.logger.debug("checking the relay connection", {{"region", options.region.RegionCode}, {"reason", checkReason}});
    if (auto moved = routeMoved(*conn->stream)) {
      conn->end(std::move(*moved), true);
      return now + t.watchdogMaxSleep;
    }
    std::lock_guard lock(conn->stateMutex);
    conn->liveness.checkNow();
    conn->probing = true;
  }

  if (std::int64_t writing = conn->writeSince; writing != 0 && Clock::duration(nowTicks() - writing) > t.writeTimeout) {
    conn->end(Error("the relay stopped accepting data for " + millisText(t.writeTimeout)));
    return now + t.watchdogMaxSleep;
  }

  Liveness::Step step;
  {
    std::lock_guard lock(conn->stateMutex);
    step = conn->liveness.poll(now);
  }
  if (step.dead) {
    conn->end(Error("no answer from the relay for " + millisText(t.pongTimeout) + " after a ping"),
              check.has_value());
    return now + t.watchdogMaxSleep;
  }
  if (step.sendPing) {
    PingData data{};
    if (!fillRandom(data)) data = PingData{1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(nowTicks())};
    Status written;
    // A ping that cannot be written within the answer limit has its answer: the connection is
    // stuck. Another write in progress is watched by the stuck-write check instead.
    if (conn->tryPing(conn->ctx.withTimeout(t.pongTimeout), data, written)) {
      if (!written) conn->end(Error("the relay took no ping for " + millisText(t.pongTimeout)), check.has_value());
    } else {
      std::lock_guard lock(conn->stateMutex);
      conn->liveness.checkNow();  // the ping is still owed, a probe's included
      return now + std::chrono::milliseconds(50);
    }
    std::lock_guard lock(conn->stateMutex);
    return conn->liveness.poll(Clock::now()).nextPoll;
  }
  return step.nextPoll;
}

void Client::Impl::watchdogLoop() {
  const ClientTiming& t = options.timing;
  std::unique_lock lock(mutex);
  Clock::time_point nextPass = Clock::now();
  while (!closed) {
    auto now = Clock::now();
    auto wakeAt = std::min(nextPass, now + t.watchdogMaxSleep);
    if (wakeAt < now) wakeAt = now;
    auto planned = std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now);
    auto before = wakeClock();
    changed.wait_until(lock, wakeAt);
    if (closed) break;
    bool late = wokeLate(wakeClock() - before, planned, t.lateWakeThreshold);
    std::shared_ptr<Connection> conn = current;
    if (late) {
      if (conn) {
        std::lock_guard connLock(conn->stateMutex);
        if (!conn->pendingCheck) {
          conn->pendingCheck = Check::Probe;
          conn->checkReason = "the process or the computer was stopped for a while";
        }
      } else {
        retryNow = true;
        changed.notify_all();
      }
    }
    if (!conn) {
      nextPass = Clock::now() + t.watchdogMaxSleep;
      continue;
    }
    // The log reaches the owner, and ending the connection runs its callbacks: not under mutex.
    lock.unlock();
    if (late) options.logger.info("woke up late; checking the relay connection", {{"region", options.region.RegionCode}});
    nextPass = watch(conn, Clock::now());
    lock.lock();
  }
}

// Probes the nodes ahead of the one in use when they are due, and ends the connection to go
// back to one of them once it has answered for the stable period.
void Client::Impl::probeLoop() {
  const ClientTiming& t = options.timing;
  Dialer dial = options.dial ? options.dial : Dialer(dialNode);
  std::unique_lock lock(mutex);
  while (!closed && !run.done()) {
    auto at = choice->nextProbeAt();
    if (!at) {
      changed.wait(lock);
      continue;
    }
    if (Clock::now() < *at) {
      changed.wait_until(lock, *at);
      continue;
    }
    std::vector<std::size_t> due = choice->dueProbes(Clock::now());
    std::size_t from = choice->current();
    lock.unlock();
    std::vector<std::pair<std::size_t, bool>> results;
    for (std::size_t index : due) {
      const Node& node = nodes[index];
      Context probing = run.withTimeout(t.connectTimeout);
      auto stream = dial(probing, node);
      Status answered = stream ? probeOver(probing, **stream, node) : Status(fail(stream.error()));
      if (stream) (*stream)->close();
      if (!answered) {
        std::vector<LogAttr> attrs = nodeAttrs(node);
        attrs.emplace_back("error", answered.error());
        options.logger.logRecord(LogLevel::Debug, "an earlier relay node does not answer yet", attrs);
      }
      results.emplace_back(index, answered.has_value());
    }
    lock.lock();
    if (closed || run.done()) break;
    if (choice->current() != from) continue;  // moved meanwhile: the answers are for another order
    for (auto [index, answered] : results) choice->probed(index, answered, Clock::now());
    auto back = choice->returnTo(Clock::now());
    std::shared_ptr<Connection> conn = current;
    if (!back || returning || !conn) continue;
    returning = *back;
    lock.unlock();
    std::vector<LogAttr> attrs = nodeAttrs(nodes[*back]);
    attrs.emplace_back("from", nodes[from].Name);
    options.logger.logRecord(LogLevel::Info, "going back to an earlier relay node that has stayed up", attrs);
    conn->end(Error("going back to relay node " + nodes[*back].Name), false, true);
    lock.lock();
  }
}

Result<std::unique_ptr<Client>> Client::start(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  for (const Node& node : options.region.Nodes) {
    if (!node.STUNOnly) impl->nodes.push_back(node);
  }
  if (impl->nodes.empty()) {
    return fail("relay region " + options.region.RegionCode + " has no relay node");
  }
  impl->options = std::move(options);
  impl->healthLog = HealthLog(impl->options.timing.healthLogInterval);
  impl->choice.emplace(impl->nodes.size(),
                       NodeChoiceTiming{.stablePeriod = impl->options.timing.nodeStablePeriod,
                                        .probeInterval = impl->options.timing.nodeProbeInterval},
                       [random = std::make_shared<std::mt19937>(std::random_device{}())] {
                         return std::uniform_real_distribution<double>(-1.0, 1.0)(*random);
                       });
  Impl* raw = impl.get();
  // Owned before its threads start: should the second fail, closing the client ends the first.
  auto client = std::unique_ptr<Client>(new Client(std::move(impl)));
  raw->io = VELON_TRY_WRAP(tryStartThread([raw] { raw->ioLoop(); }), "start relay client");
  raw->watchdog = VELON_TRY_WRAP(tryStartThread([raw] { raw->watchdogLoop(); }), "start relay client");
  if (raw->nodes.size() > 1) {
    raw->prober = VELON_TRY_WRAP(tryStartThread([raw] { raw->probeLoop(); }), "start relay client");
  }
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(); }

void Client::close() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->run.cancel();
  impl_->changed.notify_all();
  if (impl_->io.joinable()) impl_->io.join();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  if (impl_->prober.joinable()) impl_->prober.join();
}

Status Client::send(const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
  // The connection is copied under the mutex and written to outside it: the watchdog needs that
  // mutex to notice a stuck write.
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return fail(kClosed);
    conn = impl_->current;
  }
  if (!conn) return fail("send to relay: not connected");
  if (packet.size() > kMaxPacketSize) {
    return fail("send to relay: packet of " + std::to_string(packet.size()) + " bytes is too large");
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeaderSize + kKeySize + packet.size());
  std::vector<std::uint8_t> payload = VELON_TRY_WRAP(addressedPayload(peer, packet), "send to relay");
  appendFrame(frame, FrameType::SendPacket, payload);
  // The whole frame goes out in one write call, so the connection's writeMutex keeps frames of
  // different threads from mixing.
  VELON_TRY_WRAP(conn->write(conn->ctx, frame), "send to relay");
  return {};
}

void Client::checkConnection(Check how, std::string_view reason) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    if (std::shared_ptr<Connection> conn = impl_->current) {
      std::lock_guard connLock(conn->stateMutex);
      // A redial asked for wins over a probe still waiting.
      if (!conn->pendingCheck || how == Check::Redial) {
        conn->pendingCheck = how;
        conn->checkReason = std::string(reason);
      }
    } else {
      impl_->retryNow = true;
    }
  }
  impl_->changed.notify_all();
}

bool Client::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->current != nullptr;
}

int Client::loginCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins;
}

Status Client::waitConnected(const Context& ctx) const {
  // Locking before notifying closes the gap between the predicate's test and the sleep, in which a
  // wake-up would be lost. The registration is declared before the lock below, so on return the
  // mutex is released before the registration goes away.
  DoneRegistration wake = ctx.onDone([this] {
    std::lock_guard lock(impl_->mutex);
    impl_->changed.notify_all();
  });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->current != nullptr || impl_->closed || ctx.done(); });
  // A login wins when several conditions hold at once. Past the closed check only ctx can have
  // ended the wait, so it has an error to give.
  if (impl_->current) return {};
  if (impl_->closed) return fail(kClosed);
  return fail(*ctx.err());
}

}  // namespace velon::tunnelnet::derp
