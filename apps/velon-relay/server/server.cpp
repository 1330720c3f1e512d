/*
 * Runs the relay. One control thread accepts connections and handles signals, timers and the
 * dialling of other relays; it posts admitted sockets to worker threads, where their sessions
 * live. Server::create builds the parts in order and binds the ports, run() starts accepting and
 * blocks, and beginStop() lets the control loop run out of work. Impl owns the parts and is also
 * the ServerContext handed to the workers. Its listeners, timers and `stopping` flag have no lock,
 * so calls meant to work while run() is active are posted to the control thread.
 */
#include "server/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/log_budget.h"
#include "net/asio.h"
#include "net/uninherited.h"
#include "server/descriptors.h"
#include "server/mesh_dialer.h"
#include "server/openssl_x25519.h"
#include "server/server_signals.h"
#include "server/session.h"
#include "server/worker.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// After a failed accept (other than running out of descriptors) the listener waits this long.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Accepts in one turn before the signals and timers get theirs.
constexpr int kAcceptsPerTurn = 64;
// Lines about dropped clients: a burst, then one a second.
constexpr std::size_t kDropLogBurst = 20;
constexpr std::chrono::seconds kDropLogPeriod{1};
// Descriptors that are not clients': each thread's event and timer descriptors, the
// listeners, the reserve, the log.
constexpr std::size_t kDescriptorsPerThread = 3;
constexpr std::size_t kDescriptorsBesides = 16;
// Above these the allocator trims a heap's free top by itself, or maps a buffer on its own.
constexpr std::size_t kHeapTrimThreshold = 256 * 1024 * 1024;
constexpr std::size_t kMmapThreshold = 4 * 1024 * 1024;

// The bytes are copied in network order. An IPv4 client of a "::" listener arrives as AF_INET6
// with a mapped address, ::ffff:a.b.c.d, and so takes the first branch.
ClientAddress addressOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return ClientAddress::ipv6(bytes);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &in4.sin_addr, 4);
  return ClientAddress::ipv4(bytes);
}

// Refused before anything was read: a reset instead of an orderly close, so that no state
// stays behind on this side for a connection the relay never wanted.
void refuse(UniqueFd fd) {
  // Lingering switched on with a time of zero makes close send a reset. The close itself happens
  // when `fd` goes out of scope.
  linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// HOST must be a numeric address, as make_address looks up no names. "[::]:9090" gives "::" and
// 9090. An IPv6 address without brackets is refused for having more than one colon, since its last
// group could not be told from a port.
Result<tcp::endpoint> parseHostPort(const std::string& text) {
  std::string host, port;
  if (text.starts_with("[")) {
    std::size_t close = text.find("]:");
    if (close == std::string::npos) return fail("bad address \"" + text + "\": want [ADDRESS]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return fail("bad address \"" + text + "\": want HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  char* end = nullptr;
  long number = std::strtol(port.c_str(), &end, 10);
  // An empty port is tested for on its own because strtol would read it as 0. Trailing characters,
  // as in "90a", leave `end` short of the terminator, and a number too big for long comes back as
  // LONG_MAX, which is above 65535.
  if (ec || port.empty() || *end != '\0' || number < 0 || number > 65535) {
    return fail("bad address \"" + text + "\": want HOST:PORT");
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(number));
}

}  // namespace

// Counts the cores this process may be scheduled on, which can be fewer than the machine has. The
// result is at least 1, also when the call fails.
std::size_t availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Members are destroyed in the reverse of their order here, so `control` has to stay above the
// listeners, timers, signal set and dialer that use it, and the hub above the workers and the
// dialer.
struct Server::Impl final : ServerContext {
  // A listening socket with its own timer for pauses after a failed accept. Handlers keep a
  // reference to it, which is why the list holds pointers.
  struct Listening {
    explicit Listening(asio::io_context& io, Listener which) : acceptor(io), retry(io), listener(which) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    Listener listener;
  };

  // `options` is declared first and so is already filled when the later initializers read it; `o`
  // has been moved from by then.
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        dropLog(kDropLogBurst, kDropLogPeriod),
        acceptLog(kRefusalLogBurst, kRefusalLogPeriod),
        memoryReturn(Clock::now(), options.memoryReturnSettle, options.memoryReturnMinimumFree) {}

  // Also the way out of a create() that failed halfway, so the dialer may be missing and the
  // workers few or none. Workers are all told to stop before the first join, so that they wind
  // down side by side, with no time to flush.
  ~Impl() override {
    if (dialer) dialer->stop();
    for (auto& worker : workers) worker->stop(std::chrono::milliseconds(0), options.restartHint);
    for (auto& worker : workers) worker->join();
    listeners.clear();
    workers.clear();  // before the hub they report to
  }

  ServerOptions options;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<TlsContext> tls_;
  std::unique_ptr<TlsClientContext> meshTls_;
  asio::io_context control{1};
  // Keeps control.run() from returning while nothing is pending. beginStop() drops it, and run()
  // then ends after the last handlers.
  asio::executor_work_guard<asio::io_context::executor_type> controlWork = asio::make_work_guard(control);
  std::vector<std::unique_ptr<Listening>> listeners;
  std::vector<std::unique_ptr<Worker>> workers;  // by shard: the login workers, then the forwarding ones
  std::size_t loginWorkers = 0;
  std::atomic<std::size_t> nextLogin{0};
  asio::steady_timer metricsTimer{control};
  asio::steady_timer memoryTimer{control};
  asio::signal_set signals{control};
  ReserveDescriptor reserve;
  LogBudget dropLog;
  LogBudget acceptLog;
  MemoryReturn memoryReturn;
  std::unique_ptr<MeshDialer> dialer;
  std::uint16_t port = 0;
  std::uint16_t metricsPort = 0;
  bool stopping = false;

  // ServerContext
  Hub& hub() override { return *hub_; }
  // Null when the relay serves plain TCP.
  TlsContext* tls() override { return tls_.get(); }
  const Logger& logger() const override { return options.logger; }
  Worker& workerOfShard(std::uint32_t shard) override { return *workers.at(shard); }
  TlsClientContext* meshTls() override { return meshTls_.get(); }

  // Posted because the dialer belongs to the control thread. Once the relay is stopping, a closed
  // link is not dialled again.
  void meshLinkClosed(std::size_t peer) override {
    asio::post(control, [this, peer] {
      if (!stopping && dialer) dialer->linkClosed(peer);
    });
  }

  // A socket connected to another relay of the region: its TLS and login run on a forwarding
  // thread, which keeps the link.
  void meshConnected(std::size_t peer, UniqueFd fd, ClientAddress address) {
    if (stopping) return;
    Worker& worker = forwardingWorker();
    // `peer` counts the other relays without this one, so it has to be translated before it can
    // index the region's list.
    const MeshNode& node = options.region.mesh[peerNodes[peer]];
    LinkTarget target{peer, node.host, meshNodeText(node)};
    // The session is created on the worker's own thread. The lambda is mutable so that it can move
    // the descriptor and the target on into the session.
    asio::post(worker.io(), [this, &worker, fd = std::move(fd), address, target = std::move(target)]() mutable {
      auto session = std::make_shared<Session>(worker, std::move(fd), address, std::move(target));
      worker.adopt(session);
      session->start();
    });
  }
  std::vector<std::size_t> peerNodes;  // by peer: its index in options.region.mesh

  // Takes the forwarding worker with the least load, the first of them on a tie. There is at least
  // one, since create() makes as many as `threads`, which is not 0 by then. expect() has been
  // called on the worker returned, so callers do not repeat it.
  Worker& forwardingWorker() override {
    Worker* best = nullptr;
    for (std::size_t i = loginWorkers; i < workers.size(); ++i) {
      if (best == nullptr || workers[i]->load() < best->load()) best = workers[i].get();
    }
    best->expect();
    return *best;
  }

  // The level is tested before the budget, so with debug logging off no budget is spent and
  // nothing counts as held back. When the budget is used up, the line is added to the hub's count
  // instead.
  void logDrop(const ClientAddress& address, DropReason reason) override {
    if (!options.logger.enabled(LogLevel::Debug)) return;
    auto heldBack = dropLog.take();
    if (!heldBack) return hub_->addHeldBackLogLines(1);
    options.logger.debug("dropped a client", {{"address", address.text()},
                                              {"reason", nameOf(reason)},
                                              {"held_back", static_cast<unsigned long long>(*heldBack)}});
  }

  // Has a budget of its own, so a flood of dropped clients cannot crowd out the lines about
  // failing accepts.
  void logAcceptFailure(std::string_view message, int error) {
    auto heldBack = acceptLog.take();
    if (!heldBack) return hub_->addHeldBackLogLines(1);
    options.logger.warn(message, {{"error", std::string(std::strerror(error))},
                                  {"held_back", static_cast<unsigned long long>(*heldBack)}});
  }

  // Each step runs if those before it worked, so `ec` keeps the first error. The listener joins
  // the list at the very end; on failure its socket closes with `listening`. `boundPort` is read
  // back from the socket because the port asked for may be 0.
  Status listen(const tcp::endpoint& endpoint, Listener which, std::uint16_t& boundPort) {
    auto listening = std::make_unique<Listening>(control, which);
    tcp::acceptor& acceptor = listening->acceptor;
    error_code ec;
    net::openUninherited(acceptor, endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // "::" serves IPv4 as well, whatever the system's default.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    if (ec) {
      std::string hint = ec == asio::error::access_denied && endpoint.port() < 1024
                             ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)"
                             : "";
      return fail("listen on " + where + ": " + ec.message() + hint);
    }
    boundPort = acceptor.local_endpoint().port();
    listeners.push_back(std::move(listening));
    return {};
  }

  // Waits for the socket to become readable and accepts nothing itself: acceptReady calls accept4,
  // which sets the descriptor's flags in the same step and can be repeated until the queue is
  // empty. An error or a stop ends the chain.
  void waitAccept(Listening& l) {
    l.acceptor.async_wait(tcp::acceptor::wait_read, [this, &l](error_code ec) {
      if (!ec && !stopping) acceptReady(l);
    });
  }

  // Accepts until the queue is empty, an error calls for a pause, or the turn is used up.
  // Whichever way it ends, one follow-up is arranged: a wait, a timer or a post. Without it the
  // listener would fall silent.
  void acceptReady(Listening& l) {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(l.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        onAccepted(l, UniqueFd(fd), addressOf(address));
        continue;
      }
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return waitAccept(l);
      // These concern the one connection or the one call, not the listener, so the next connection
      // is tried right away.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // `error` was saved beforehand, as refuseOne makes system calls of its own. If it could not
      // turn a connection away, control falls through to the pause below.
      if ((error == EMFILE || error == ENFILE) && reserve.refuseOne(l.acceptor.native_handle())) {
        hub_->acceptMetrics().count(DropReason::DescriptorLimit);
        logAcceptFailure("out of descriptors: refusing new connections", error);
        continue;
      }
      logAcceptFailure("could not accept a connection", error);
      // Waiting for readability would not help here: the connection is still queued, so the wait
      // would end at once and the loop would spin.
      l.retry.expires_after(kAcceptRetry);
      l.retry.async_wait([this, &l](error_code wait) {
        if (!wait && !stopping) acceptReady(l);
      });
      return;
    }
    // The turn is used up and more may be waiting. Posting puts the rest behind handlers that are
    // already due.
    asio::post(control, [this, &l] {
      if (!stopping) acceptReady(l);
    });
  }

  // Admission has two stages, first the total and then the address. `admitted` records which of
  // them were counted and travels with the session. On refusal, what was taken is given back here
  // and the socket is reset.
  void onAccepted(Listening& l, UniqueFd fd, ClientAddress peer) {
    auto now = Clock::now();
    Admission& admission = hub_->admission();
    bool fromProxy = l.listener == Listener::Relay && inRanges(options.proxies, peer);
    Admitted admitted;
    std::optional<DropReason> refusal = admission.admitConnection(now);
    admitted.connection = !refusal;
    // A proxy's own address carries all its clients: each is counted once its header names it.
    if (!refusal && l.listener == Listener::Relay && !fromProxy) {
      refusal = admission.admitAddress(peer.key(), now);
      if (!refusal) admitted.address = peer.key();
    }
    if (refusal) {
      // The address was refused after the connection had been counted. Without giving that place
      // back, refused connections would use up the total for good.
      if (admitted.connection) admission.releaseConnection();
      hub_->acceptMetrics().count(*refusal);
      logDrop(peer, *refusal);
      return refuse(std::move(fd));
    }
    hub_->acceptMetrics().connectionsAccepted.add();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Login workers take turns: with 4 of them, six connections go to 0, 1, 2, 3, 0 and 1. Relaxed
    // order is enough because the counter guards no other data.
    Worker& worker = *workers[nextLogin.fetch_add(1, std::memory_order_relaxed) % loginWorkers];
    worker.expect();
    Listener which = l.listener;
    asio::post(worker.io(), [&worker, fd = std::move(fd), peer, admitted, which, fromProxy]() mutable {
      auto session = std::make_shared<Session>(worker, std::move(fd), peer, admitted, which, fromProxy);
      worker.adopt(session);
      session->start();
    });
  }

  // One wait delivers one signal, so it is armed again after SIGHUP. After SIGTERM or SIGINT it is
  // not, as the relay is on its way out.
  void waitForSignals() {
    signals.async_wait([this](error_code ec, int signal) {
      if (ec) return;
      if (signal == SIGHUP) {
        reload();
        waitForSignals();
        return;
      }
      options.logger.info("stopping", {{"signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"}});
      beginStop();
    });
  }

  // A relay on plain TCP has nothing to reload. A failure is logged and does not stop the relay.
  void reload() {
    if (!tls_) return;
    if (auto status = tls_->reload(); !status) {
      options.logger.error("certificate not reloaded; the old one stays in use", {{"error", status.error()}});
      return;
    }
    options.logger.info("certificate reloaded", {{"file", options.certFile}});
  }

  // Arms the timer first, so the first line appears one interval after the start. The handler
  // calls this method again, and a cancelled wait or a stop ends the chain.
  void logFigures() {
    metricsTimer.expires_after(options.metricsLogInterval);
    metricsTimer.async_wait([this](error_code ec) {
      if (ec || stopping) return;
      MetricsSnapshot m = hub_->snapshot();
      Json json = toJson(m);
      options.logger.info("relay figures",
                          {{"connections", m.connections},
                           {"clients", m.clients},
                           {"frames_in", m.framesIn},
                           {"frames_out", m.framesOut},
                           {"bytes_in", m.bytesIn},
                           {"bytes_out", m.bytesOut},
                           {"packets_forwarded", m.packetsForwarded},
                           {"drops", toWireJson(json["drops"])},
                           {"packet_drops", toWireJson(json["packet_drops"])},
                           {"queued_bytes", m.queuedBytes},
                           {"memory_budget_used_bytes", m.memoryBudgetUsedBytes},
                           {"queue_high_water_bytes", m.queueHighWaterBytes},
                           {"queue_high_water_frames", m.queueHighWaterFrames},
                           {"log_lines_held_back", m.logLinesHeldBack}});
      logFigures();
    });
  }

  // Once a second: the rates, and freed memory back to the system once a storm has passed.
  void checkMemory() {
    memoryTimer.expires_after(options.memoryCheckInterval);
    memoryTimer.async_wait([this](error_code ec) {
      if (ec || stopping) return;
      auto now = Clock::now();
      hub_->tick(now);
      // freeHeapBytes and trimHeap, when set, take the place of the glibc calls. fordblks is the
      // number of free bytes the allocator is holding.
      std::size_t freeBytes = options.freeHeapBytes ? options.freeHeapBytes() : mallinfo2().fordblks;
      if (memoryReturn.due(now, hub_->admission().connections(), freeBytes)) {
        if (options.trimHeap) {
          options.trimHeap();
        } else {
          ::malloc_trim(0);
        }
        options.logger.debug("gave freed memory back", {{"free_bytes", static_cast<unsigned long long>(freeBytes)}});
      }
      checkMemory();
    });
  }

  // Every logged-in client hears when to come back; the others are closed. Whatever has not
  // been written when the deadline passes is given up.
  void beginStop() {
    // A second signal or another stop() ends here. The flag is set before anything is cancelled,
    // so handlers already queued see it and do not start new work.
    if (stopping) return;
    stopping = true;
    error_code ignored;
    // Closed but not erased, because their cancelled handlers have yet to run and hold references
    // to them.
    for (auto& l : listeners) {
      l->acceptor.close(ignored);
      l->retry.cancel();
    }
    signals.cancel(ignored);
    metricsTimer.cancel();
    memoryTimer.cancel();
    if (dialer) dialer->stop();
    // This asks the workers to stop and does not wait for them; run() joins them after the control
    // loop has ended.
    for (auto& worker : workers) worker->stop(options.stopFlushDeadline, options.restartHint);
    controlWork.reset();
  }

  // With 4 threads there are 8 workers, which makes 8 * 3 + 16 = 40 descriptors set aside; if 1014
  // are left, 974 clients are possible. It only warns, and the relay starts all the same.
  void warnAboutDescriptors() {
    std::size_t left = descriptorsLeft();
    std::size_t besides = workers.size() * kDescriptorsPerThread + kDescriptorsBesides;
    std::size_t possible = left > besides ? left - besides : 0;
    if (options.limits.maxClients <= possible) return;
    options.logger.warn("--max-clients is more than the descriptor limit allows; raise the limit (LimitNOFILE) or "
                        "lower --max-clients",
                        {{"max_clients", static_cast<unsigned long long>(options.limits.maxClients)},
                         {"clients_possible", static_cast<unsigned long long>(possible)}});
  }
};

// Builds a relay that is bound but not yet accepting. The allocator and SIGPIPE settings hold for
// the whole process. Any failure returns early, and what exists by then is torn down by its
// owners.
Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  // The allocator gives memory back when the relay says so (checkMemory), not whenever the top
  // of a heap is free: packets pass through buffers that are freed and taken again all the time,
  // and trimming under them made the kernel unmap and fault in the same pages over and over.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  // Clients go away at any moment; OpenSSL writes to their sockets without MSG_NOSIGNAL, and a
  // write after a reset must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  RelayIdentity identity;
  // The key is made anew on each call and not stored here, so a restarted relay has a different
  // public key.
  identity.privateKey = VELON_TRY_WRAP(tunnelnet::generateNodePrivateKey(), "make the relay key");
  identity.publicKey = identity.privateKey.publicKey();
  identity.x25519 = &opensslX25519;

  std::unique_ptr<TlsContext> tls;
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    // parseRunOptions has this rule too, but options can also be filled in by other callers.
    if (options.certFile.empty() || options.keyFile.empty()) return fail("TLS needs both a certificate and a key file");
    tls = VELON_TRY(TlsContext::load(options.certFile, options.keyFile));
  }
  // From here on `threads` is at least 1. Choosing a login worker divides by it, and
  // forwardingWorker needs a worker to return.
  if (options.threads == 0) options.threads = availableCores();
  // The list and the key must both be there or both be missing. The test is true when one comes
  // without the other, and the message depends on which one that is.
  if (options.region.mesh.empty() != !options.meshKey) {
    return fail(options.meshKey ? "a mesh key without the region's relays: give --mesh-with too"
                                : "the region's relays without a mesh key: give --mesh-key-file too");
  }
  std::unique_ptr<TlsClientContext> meshTls;
  if (!options.region.mesh.empty()) {
    if (options.region.self >= options.region.mesh.size()) return fail("this relay is not in the region's list");
    meshTls = VELON_TRY_WRAP(TlsClientContext::create(options.meshCaFile), "TLS for the region's other relays");
  }

  // `options` has been moved from after this line; everything below must read impl->options.
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->tls_ = std::move(tls);
  impl->meshTls_ = std::move(meshTls);
  const ServerOptions& o = impl->options;
  error_code ec;
  auto address = asio::ip::make_address(o.listenHost, ec);
  if (ec) return fail("bad listen address \"" + o.listenHost + "\"");
  // The relay's port is bound first, since the check of the figures' port and the relay list both
  // need the real number.
  VELON_TRY(impl->listen(tcp::endpoint(address, o.port), Listener::Relay, impl->port));
  if (!o.metricsListen.empty()) {
    tcp::endpoint figures = VELON_TRY_WRAP(parseHostPort(o.metricsListen), "figures listener");
    // Equal ports are refused even if the two addresses differ. Port 0 is let through, as the
    // system will pick a free one.
    if (figures.port() != 0 && figures.port() == impl->port) return fail("the figures need a port of their own");
    VELON_TRY(impl->listen(figures, Listener::Figures, impl->metricsPort));
  }
  // Must come before the relay list is rendered below, or clients would be told port 0.
  if (impl->options.region.port == 0) impl->options.region.port = impl->port;
  ServedDocuments documents = impl->options.documents;
  documents.relayListJson = tunnelnet::derp::toWireJson(relayListFor(impl->options.region));
  impl->hub_ = std::make_unique<Hub>(std::move(identity), impl->options.limits, std::move(documents));
  impl->hub_->setThreads(impl->options.threads, impl->options.threads);
  if (!impl->options.region.mesh.empty()) {
    MeshSetup mesh;
    mesh.key = impl->options.meshKey;
    mesh.timing = impl->options.meshTiming;
    std::vector<MeshNode> peers;
    for (std::size_t i = 0; i < impl->options.region.mesh.size(); ++i) {
      // Leaves this relay out and keeps the three lists in step. In a region of three where `self`
      // is 1, peerNodes becomes {0, 2}, so peer 1 is the relay at index 2.
      if (i == impl->options.region.self) continue;
      impl->peerNodes.push_back(i);
      peers.push_back(impl->options.region.mesh[i]);
      mesh.peers.push_back(meshNodeText(impl->options.region.mesh[i]));
    }
    impl->hub_->setMesh(std::move(mesh));
    // A plain pointer is enough: the Impl stays at its address when the unique_ptr moves into the
    // Server, and it owns the dialer that holds the callback.
    Impl* self = impl.get();
    impl->dialer = std::make_unique<MeshDialer>(
        impl->control, *impl->hub_, std::move(peers), impl->options.meshTiming,
        [self](std::size_t peer, UniqueFd fd, ClientAddress address) { self->meshConnected(peer, std::move(fd), address); },
        impl->options.logger);
  }

  impl->loginWorkers = impl->options.threads;
  // With 4 threads, shards 0 to 3 log clients in and shards 4 to 7 forward. forwardingWorker
  // relies on this order.
  for (std::size_t i = 0; i < 2 * impl->options.threads; ++i) {
    auto role = i < impl->loginWorkers ? Shard::Role::Login : Shard::Role::Forwarding;
    impl->workers.push_back(std::make_unique<Worker>(*impl, static_cast<std::uint32_t>(i), role));
  }
  // Started after the list is complete, because a running worker may ask workerOfShard for another
  // one. If one fails to start, the destructor of Impl stops and joins the rest.
  for (auto& worker : impl->workers) VELON_TRY(worker->start());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as destroying the unique_ptr requires.
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

std::uint16_t Server::metricsPort() const { return impl_->metricsPort; }

const tunnelnet::NodePublicKey& Server::publicKey() const { return impl_->hub_->identity().publicKey; }

// The port is the real one even if 0 was asked for, since create() has filled it in.
const RegionOptions& Server::region() const { return impl_->options.region; }

// Blocks until the relay has stopped and its workers are joined. With handleSignals false, signals
// are left to the caller.
void Server::run(bool handleSignals) {
  Impl& impl = *impl_;
  if (handleSignals) {
    // Registered before the signals are unblocked; the other way round, one already pending would
    // take its default action and end the process.
    for (int signal : {SIGHUP, SIGTERM, SIGINT}) impl.signals.add(signal);
    impl.waitForSignals();
    // Blocked since the program started (main.cpp): one that came meanwhile is taken now.
    unblockServerSignals();
  }
  impl.warnAboutDescriptors();
  // The sockets have been listening since create(), so clients that came earlier are waiting in
  // the kernel's queue and are accepted now.
  for (auto& l : impl.listeners) impl.waitAccept(*l);
  impl.logFigures();
  impl.checkMemory();
  if (impl.dialer) impl.dialer->start();
  impl.options.logger.info("relay listening", {{"address", impl.options.listenHost + ":" + std::to_string(port())},
                                               {"tls", impl.tls_ != nullptr},
                                               {"threads", static_cast<unsigned long long>(impl.options.threads)},
                                               {"figures", impl.options.metricsListen.empty()
                                                               ? std::string("none")
                                                               : impl.options.metricsListen},
                                               {"key", impl.hub_->identity().publicKey.text()},
                                               {"region_relays", static_cast<unsigned long long>(
                                                                     std::max<std::size_t>(1, impl.options.region.mesh.size()))}});
  // An exception from a handler leaves run() but keeps the io_context usable, so the loop enters
  // it again with the other handlers intact. A normal return means that no work is left.
  for (;;) {
    try {
      impl.control.run();
      break;
    } catch (const std::exception& e) {
      impl.options.logger.error("relay control thread caught an error", {{"error", e.what()}});
    }
  }
  for (auto& worker : impl.workers) worker->join();
  impl.options.logger.info("relay stopped");
}

// Posted, so it may be called from another thread. It returns before the reload is done, and the
// outcome appears in the log.
void Server::reloadCertificate() {
  asio::post(impl_->control, [impl = impl_.get()] { impl->reload(); });
}

// Returns at once, while run() comes back after the workers have finished. Called before run(),
// the request stays queued until the control loop starts.
void Server::stop() {
  asio::post(impl_->control, [impl = impl_.get()] { impl->beginStop(); });
}

MetricsSnapshot Server::metrics() const { return impl_->hub_->snapshot(); }

Json Server::metricsJson() const { return toJson(metrics()); }

}  // namespace velon::relay
