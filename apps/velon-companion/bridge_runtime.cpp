#include "apps/velon-companion/bridge_runtime.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "apps/velon-companion/bridge_backend.h"
#include "apps/velon-companion/connection_watch.h"
#include "base/quote.h"
#include "base/thread_start.h"
#include "base/version.h"
#include "net/http_server.h"
#include "platform/tcp_listeners.h"
#include "protocol/replay_cache.h"
#include "state/settings.h"
#include "tunnel/relay_list.h"

namespace velon::cli {

namespace {

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__linux__)
constexpr std::string_view kOS = "linux";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The relay keeper's loop on its own thread. It is always joined before runBridge returns, so
// the tunnel is closed by the keeper before anything it uses goes; on a failed start its
// context is cancelled first, since the bridge's own has not ended then.
class KeeperThread {
 public:
  explicit KeeperThread(const Context& ctx) : ctx_(ctx.withCancel()) {}
  Status start(std::shared_ptr<RemoteTunnel> remote) {
    thread_ = VELON_TRY_WRAP(tryStartThread([ctx = ctx_, remote = std::move(remote)] { remote->keeper.run(ctx); }),
                             "start relay keeper");
    return {};
  }
  ~KeeperThread() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  KeeperThread(const KeeperThread&) = delete;
  KeeperThread& operator=(const KeeperThread&) = delete;

 private:
  Context ctx_;
  std::thread thread_;
};

// The companion listener on a thread of its own. Only the listener's copies of what it is given
// are used, since it may outlive the bridge: it waits for power commands still running when it
// ends. A start of the bridge that fails stops it and waits for it (a few seconds at most), so
// that whatever it logs comes before the error that ends the program.
class CompanionListener {
 public:
  CompanionListener(const Context& ctx, const state::Settings& settings, const Logger& logger,
                    const companion::ServeOptions& options)
      : ctx_(ctx.withCancel()), ended_(std::make_shared<Ended>()) {
    auto started = tryStartDetached([ctx = ctx_, settings, logger, options, ended = ended_] {
      if (auto served = companion::Serve(ctx, settings, logger, options); !served) {
        logger.error("network scan and power controls are unavailable", {{"error", served.error()}});
      }
      ended->set();
    });
    if (!started) {
      logger.error("network scan and power controls are unavailable", {{"error", started.error()}});
      ended_->set();
    }
  }
  ~CompanionListener() {
    if (running_) return;
    ctx_.cancel();
    ended_->waitFor(kStopWait);
  }
  CompanionListener(const CompanionListener&) = delete;
  CompanionListener& operator=(const CompanionListener&) = delete;
  // The bridge started: the listener runs until the bridge's context ends.
  void keep() { running_ = true; }

 private:
  static constexpr std::chrono::seconds kStopWait{5};
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void set() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      cv.notify_all();
    }
    void waitFor(std::chrono::seconds limit) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, limit, [&] { return done; });
    }
  };
  Context ctx_;
  std::shared_ptr<Ended> ended_;
  bool running_ = false;
};

int regionIDOf(const options& opts) {
  if (opts.regionID < std::numeric_limits<int>::min() || opts.regionID > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(opts.regionID);
}

std::string portContext(std::string_view what, std::uint16_t port) {
  return "listen for " + std::string(what) + " on port " + std::to_string(port);
}

// The first try at one of the bridge's HTTP ports. A port that a program of another account
// holds is logged and left for a PortTaker (nullopt); one that may be another bridge's (this
// account's or the system's) fails the start, named with its holder, as does any other error.
Result<std::optional<net::TcpListener>> firstListen(const Logger& logger, const platform::PortClaim& claim,
                                                    Result<net::TcpListener> listener) {
  if (listener) return std::optional(std::move(*listener));
  Error err = std::move(listener).error();
  if (platform::isPortTaken(err)) {
    platform::PortHolder holder = platform::portHolder(platform::Transport::Tcp, claim.port, claim.lookup);
    if (!holder.mayBeOurs) {
      platform::logPortTaken(logger, claim, err, claim.retry.first);
      return std::optional<net::TcpListener>();
    }
    err = Error::wrap(std::move(err), "the port is held by " + holder.text);
  }
  return wrap(std::move(err), portContext(claim.component, claim.port));
}

// Takes ports that were held at the start and serves them once it has them, each on a thread
// of its own; stopped (and joined) before the servers shut down.
class PortTakers {
 public:
  explicit PortTakers(const Context& ctx) : ctx_(ctx.withCancel()) {}
  ~PortTakers() { stop(); }
  PortTakers(const PortTakers&) = delete;
  PortTakers& operator=(const PortTakers&) = delete;

  Status start(const Logger& logger, platform::PortClaim claim, std::function<Result<net::TcpListener>()> listen,
               net::HttpServer& server) {
    auto thread = VELON_TRY_WRAP(tryStartThread([ctx = ctx_, logger, claim, listen = std::move(listen), &server] {
      (void)platform::keepTakingPort(ctx, logger, claim, [&]() -> Status {
        net::TcpListener listener = VELON_TRY(listen());
        return server.Serve(std::move(listener));
      });
    }), "start waiting for port " + std::to_string(claim.port));
    threads_.push_back(std::move(thread));
    return {};
  }
  void stop() {
    ctx_.cancel();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  Context ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace

Status runBridge(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                 const options& opts) {
  return runBridgeWith(ctx, store, logger, opts, BridgeSettings{});
}

Status runBridgeWith(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                     const options& opts, const BridgeSettings& b) {
  logger.info("starting Velon Companion", {{"version", kProgramVersion}, {"os", kOS}, {"arch", kArch}});
  const state::Settings settings = VELON_TRY(state::LoadSettings(store->Directory()));
  // A region file that cannot serve fails the start, instead of a ready bridge whose tunnel
  // retries it for ever.
  if (settings.remoteBridge && !opts.relayRegion.empty()) {
    VELON_TRY_WRAP(tunnel::readRegionFile(opts.relayRegion), "use the relay region file " + quote(opts.relayRegion));
  }

  CompanionListener companionListener(ctx, settings, logger, b.companion);

  auto claim = [&](std::string component, std::uint16_t port) {
    return platform::PortClaim{std::move(component), platform::Transport::Tcp, port, b.portRetry, b.portHolders};
  };
  const platform::PortClaim pairingClaim = claim("pairing", b.pairingPort);
  const platform::PortClaim controlClaim = claim("local control", b.controlPort);
  auto listenPairing = [port = b.pairingPort] { return pairing::Listen(port); };
  auto listenControl = [port = b.controlPort] { return control::Listen(port); };

  // Both ports before anything of the tunnel: a second bridge, which cannot have them, must not
  // bring up a tunnel with the same node key, even briefly. A port that another account's
  // program holds is taken later (PortTakers): the rest of the bridge runs meanwhile.
  std::optional<net::TcpListener> pairingListener;
  if (settings.remoteBridge) pairingListener = VELON_TRY(firstListen(logger, pairingClaim, listenPairing()));
  std::optional<net::TcpListener> controlListener = VELON_TRY(firstListen(logger, controlClaim, listenControl()));

  // Declared in this order so that they go in the reverse one: the servers (which wait for
  // their handlers) before the pairing manager and the keeper, the keeper's thread before the
  // tunnel server.
  std::shared_ptr<RemoteTunnel> remote;
  std::optional<KeeperThread> keeperThread;
  std::optional<ConnectionWatch> connectionWatch;
  std::shared_ptr<pairing::Manager> manager;
  std::unique_ptr<net::HttpServer> pairingServer;
  std::unique_ptr<net::HttpServer> controlServer;
  // Before the servers go, so that none is served after it is shut down.
  PortTakers takers(ctx);
  if (settings.remoteBridge) {
    tunnel::Options tunnelOptions{
        .DERPMapURL = b.relayListURL.empty() ? std::string(tunnel::defaultRelayListURL()) : b.relayListURL,
        .RegionID = regionIDOf(opts),
        .RegionFile = opts.relayRegion,
        .Version = kProgramVersion,
    };
    auto server = std::make_shared<tunnel::Server>(store, executor::Executor(b.executor),
                                                   std::make_shared<protocol::ReplayCache>(), logger, tunnelOptions,
                                                   b.probe, b.tunnel);
    remote = std::make_shared<RemoteTunnel>(std::move(server), store, logger, b.relay);
    keeperThread.emplace(ctx);
    VELON_TRY(keeperThread->start(remote));
    connectionWatch.emplace(remote, logger);
    manager = std::make_shared<pairing::Manager>(
        store, [remote] { return remote->server->Address(); }, logger, b.pairing);
    pairingServer = std::make_unique<net::HttpServer>(pairing::Handler(*manager), pairing::serverOptions(logger));
    if (pairingListener) {
      if (auto served = pairingServer->Serve(std::move(*pairingListener)); !served) {
        return wrap(served.error(), portContext("pairing", b.pairingPort));
      }
    } else {
      VELON_TRY(takers.start(logger, pairingClaim, listenPairing, *pairingServer));
    }
  }

  auto backend = std::make_shared<bridgeBackend>(settings, store, remote ? remoteParts(remote, manager) : RemoteParts{},
                                                 ctx, PairingTimings{b.pairingHold, b.addressWait});
  controlServer = std::make_unique<net::HttpServer>(
      control::Handler(store->Snapshot().controlToken, backend, b.control), control::serverOptions());
  Status controlServed = controlListener ? controlServer->Serve(std::move(*controlListener))
                                         : takers.start(logger, controlClaim, listenControl, *controlServer);
  if (!controlServed) {
    takers.stop();
    if (pairingServer) (void)pairingServer->Shutdown(Context::background().withTimeout(b.shutdownGrace));
    return wrap(controlServed.error(), portContext("local control", b.controlPort));
  }
  companionListener.keep();

  std::size_t paired = store->Snapshot().clients.size();
  logger.info("Velon Companion ready", {{"networkScan", settings.networkScan},
                                        {"powerControls", settings.power.Any()},
                                        {"remoteBridge", settings.remoteBridge},
                                        {"pairedPhones", paired}});
  if (settings.remoteBridge && paired == 0) {
    logger.info("no phones paired yet; run velon-companion pair in another terminal");
  }

  ctx.wait();

  // One deadline for both servers; what they leave unfinished by then is cut off.
  takers.stop();
  Context deadline = Context::background().withTimeout(b.shutdownGrace);
  if (pairingServer) (void)pairingServer->Shutdown(deadline);
  (void)controlServer->Shutdown(deadline);
  return {};
}

}  // namespace velon::cli
