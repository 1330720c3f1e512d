#include "tunnelnet/derp/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "tunnelnet/derp/client_session.h"
#include "tunnelnet/derp/reconnect_backoff.h"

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

// One relay connection. Reads happen on the I/O thread only; writes come from any thread.
struct Connection {
  explicit Connection(Context c) : ctx(std::move(c)) {}
  Context ctx;  // cancelled to end the connection
  std::unique_ptr<net::Stream> stream;
  std::mutex writeMutex;
  std::atomic<std::int64_t> writeSince{0};  // steady ticks of the write in progress, 0 if none
  std::atomic<std::int64_t> lastReceive{0};

  Status write(const Context& writeCtx, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writeMutex);
    writeSince = nowTicks();
    Status written = stream->writeAll(writeCtx, bytes);
    writeSince = 0;
    if (!written) ctx.cancel();
    return written;
  }
};

}  // namespace derp_client_parts
using namespace derp_client_parts;

Result<std::unique_ptr<net::Stream>> dialNode(const Context& ctx, const Node& node) {
  std::uint16_t port = VELON_TRY(nodePort(node));
  return net::dialTls(ctx, dialHost(node), port, net::TlsOptions{tlsServerName(node), node.InsecureForTests});
}

Result<std::unique_ptr<net::Stream>> dialNodePlainForTests(const Context& ctx, const Node& node) {
  std::uint16_t port = VELON_TRY(nodePort(node));
  return net::dialTcp(ctx, dialHost(node), port);
}

struct Client::Impl {
  ClientOptions options;
  std::vector<Node> nodes;
  Context run = Context::background();

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::shared_ptr<Connection> current;  // logged in, usable for sending
  bool closed = false;
  int logins = 0;

  std::thread io;
  std::thread watchdog;
  HealthLog healthLog;  // the I/O thread's

  void ioLoop();
  void watchdogLoop();
  // Connects to node and serves the connection until it ends. loggedInAt tells whether and
  // when the login succeeded; reconnectHint carries a restarting relay's advice.
  Status serve(const Node& node, std::optional<Clock::time_point>& loggedInAt,
               std::optional<std::chrono::milliseconds>& reconnectHint);
  void dispatch(std::vector<SessionEvent>& events, const std::shared_ptr<Connection>& conn, const Node& node,
                std::optional<Clock::time_point>& loggedInAt, std::optional<std::chrono::milliseconds>& reconnectHint);
};

void Client::Impl::ioLoop() {
  std::size_t nodeIndex = 0;
  ReconnectBackoff backoff(options.timing.backoffMin, options.timing.backoffMax, options.timing.stableAfter);
  while (!run.done()) {
    const Node& node = nodes[nodeIndex];
    std::optional<Clock::time_point> loggedInAt;
    std::optional<std::chrono::milliseconds> hint;
    Status result = serve(node, loggedInAt, hint);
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
      nodeIndex = (nodeIndex + 1) % nodes.size();
    }
    if (run.waitFor(backoff.next(upFor, hint))) break;
  }
}

Status Client::Impl::serve(const Node& node, std::optional<Clock::time_point>& loggedInAt,
                           std::optional<std::chrono::milliseconds>& hint) {
  auto conn = std::make_shared<Connection>(run.withCancel());
  Context connecting = conn->ctx.withTimeout(options.timing.connectTimeout);
  auto stream = options.dial ? options.dial(connecting, node) : dialNode(connecting, node);
  if (!stream) return fail(stream.error());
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
    conn->lastReceive = nowTicks();
    Status received = session.receive(std::span(buffer.data(), *n));
    // Events decoded before a bad frame are still delivered.
    std::vector<SessionEvent> events = session.takeEvents();
    dispatch(events, conn, node, loggedInAt, hint);
    if (!received) {
      outcome = wrap(received.error(), "relay protocol");
      break;
    }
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
  if (wasCurrent && options.onConnection) options.onConnection(false);
  return outcome;
}

void Client::Impl::dispatch(std::vector<SessionEvent>& events, const std::shared_ptr<Connection>& conn,
                            const Node& node, std::optional<Clock::time_point>& loggedInAt,
                            std::optional<std::chrono::milliseconds>& hint) {
  for (SessionEvent& event : events) {
    if (std::holds_alternative<LoggedIn>(event)) {
      loggedInAt = Clock::now();
      {
        std::lock_guard lock(mutex);
        current = conn;
        ++logins;
      }
      changed.notify_all();
      options.logger.info("connected to relay", {{"region", options.region.RegionCode}, {"node", node.Name}});
      if (options.onConnection) options.onConnection(true);
    } else if (auto* packet = std::get_if<PacketReceived>(&event)) {
      if (options.onPacket) options.onPacket(packet->source, packet->packet);
    } else if (auto* gone = std::get_if<PeerGoneReceived>(&event)) {
      if (options.onPeerGone) options.onPeerGone(gone->message.key, gone->message.reason);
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
      hint = std::chrono::milliseconds(restarting->message.reconnectInMs);
      options.logger.info("relay is restarting",
                          {{"region", options.region.RegionCode},
                           {"reconnectInMs", static_cast<unsigned long>(restarting->message.reconnectInMs)}});
    }
  }
}

void Client::Impl::watchdogLoop() {
  const auto limit = std::min(options.timing.silenceLimit, options.timing.writeTimeout);
  const auto interval = std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(5));
  std::unique_lock lock(mutex);
  while (!closed) {
    changed.wait_for(lock, interval);
    if (closed) break;
    std::shared_ptr<Connection> conn = current;
    if (!conn) continue;
    std::int64_t now = nowTicks();
    auto since = [now](std::int64_t then) { return Clock::duration(now - then); };
    std::int64_t writing = conn->writeSince;
    const char* problem = nullptr;
    if (since(conn->lastReceive) > options.timing.silenceLimit) {
      problem = "relay connection is silent; reconnecting";
    } else if (writing != 0 && since(writing) > options.timing.writeTimeout) {
      problem = "relay connection stopped accepting data; reconnecting";
    }
    if (problem == nullptr) continue;
    // The log reaches the owner, and cancelling runs the connection's callbacks: not under mutex.
    lock.unlock();
    options.logger.warn(problem, {{"region", options.region.RegionCode}});
    conn->ctx.cancel();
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
