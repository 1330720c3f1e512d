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
  void end(Error reason, bool byCheck = false) {
    {
      std::lock_guard lock(stateMutex);
      if (!endReason) {
        endReason = std::move(reason);
        endedByCheck = byCheck;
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

  std::thread io;
  std::thread watchdog;
  HealthLog healthLog;  // the I/O thread's

  void ioLoop();
  void watchdogLoop();
  // The node of the next attempt. A connection that had been up is tried again where it was;
  // after a failed attempt the next node of the region is tried.
  std::size_t nextNode(std::size_t index, bool wasUp) const { return wasUp ? index : (index + 1) % nodes.size(); }
  // Waits before the next attempt; ends early when a check is asked for. True when closed.
  bool waitBeforeRetry(std::chrono::milliseconds wait, bool& urgent);
  // Connects to node and serves the connection until it ends. loggedInAt tells whether and
  // when the login succeeded; notice carries a restarting relay's advice.
  Status serve(const Node& node, std::optional<Clock::time_point>& loggedInAt,
               std::optional<RestartingMessage>& notice, bool& endedByCheck, AttemptFailure& failure);
  void dispatch(std::vector<SessionEvent>& events, const std::shared_ptr<Connection>& conn, const Node& node,
                std::optional<Clock::time_point>& loggedInAt, std::optional<RestartingMessage>& notice);
  // One pass of the watchdog over the logged-in connection; the time of its next pass.
  Clock::time_point watch(const std::shared_ptr<Connection>& conn, Clock::time_point now);
  std::chrono::nanoseconds wakeClock() const {
    return options.timing.wakeClock ? options.timing.wakeClock() : wakeClockNow();
  }
};

void Client::Impl::ioLoop() {
  std::size_t nodeIndex = 0;
  const ClientTiming& t = options.timing;
  std::mt19937 random(std::random_device{}());
  ReconnectSchedule schedule({.fastInterval = t.fastRetry,
                              .lossWindow = t.lossWindow,
                              .backoffMin = t.backoffMin,
                              .backoffMax = t.backoffMax,
                              .stableAfter = t.stableAfter},
                             [&random] { return std::uniform_real_distribution<double>(-1.0, 1.0)(random); });
  while (!run.done()) {
    const Node& node = nodes[nodeIndex];
    std::optional<Clock::time_point> loggedInAt;
    std::optional<RestartingMessage> notice;
    bool endedByCheck = false;
    AttemptFailure failure = AttemptFailure::Reached;
    Status result = serve(node, loggedInAt, notice, endedByCheck, failure);
    if (run.done()) break;
    const Error& error = result ? Error("connection closed") : result.error();
    std::optional<Clock::duration> upFor;
    if (loggedInAt) {
      options.logger.warn("relay connection lost",
                          {{"region", options.region.RegionCode}, {"node", node.Name}, {"error", error}});
      upFor = Clock::now() - *loggedInAt;
    } else {
      options.logger.warn("unable to connect to relay",
                          {{"region", options.region.RegionCode}, {"node", node.Name}, {"error", error}});
      if (options.onConnectFailure) options.onConnectFailure(error);
    }
    nodeIndex = nextNode(nodeIndex, loggedInAt.has_value());
    auto now = Clock::now();
    std::chrono::milliseconds wait(0);
    bool urgent = false;
    {
      std::lock_guard lock(mutex);
      urgent = std::exchange(retryNow, false);
    }
    if (endedByCheck || urgent) {
      // The owner's check found it dead, or asked while this attempt ran: try again at once.
      schedule.urgent(now);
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
                           std::optional<RestartingMessage>& notice, bool& endedByCheck, AttemptFailure& failure) {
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
  if (wasCurrent && options.onConnection) {
    options.onConnection({false, outcome ? Error("connection closed") : outcome.error()});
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
      }
      changed.notify_all();
      options.logger.info("connected to relay", {{"region", options.region.RegionCode}, {"node", node.Name}});
      if (options.onConnection) options.onConnection({true, std::nullopt});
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
  Impl* raw = impl.get();
  // Owned before its threads start: should the second fail, closing the client ends the first.
  auto client = std::unique_ptr<Client>(new Client(std::move(impl)));
  raw->io = VELON_TRY_WRAP(tryStartThread([raw] { raw->ioLoop(); }), "start relay client");
  raw->watchdog = VELON_TRY_WRAP(tryStartThread([raw] { raw->watchdogLoop(); }), "start relay client");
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
}

Status Client::send(const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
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
  DoneRegistration wake = ctx.onDone([this] {
    std::lock_guard lock(impl_->mutex);
    impl_->changed.notify_all();
  });
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->current != nullptr || impl_->closed || ctx.done(); });
  if (impl_->current) return {};
  if (impl_->closed) return fail(kClosed);
  return fail(*ctx.err());
}

}  // namespace velon::tunnelnet::derp
