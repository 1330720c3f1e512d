#include "apps/velon-companion/bridge_runtime.h"

#include <limits>
#include <thread>

#include "apps/velon-companion/bridge_backend.h"
#include "apps/velon-companion/connection_watch.h"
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

// Started, unless it cannot listen; only the listener's copies of what it is given are used,
// since it may outlive the bridge: it waits for power commands still running when it ends.
void startCompanionListener(const Context& ctx, const state::Settings& settings, const Logger& logger,
                            const companion::ServeOptions& options) {
  auto started = tryStartDetached([ctx, settings, logger, options] {
    if (auto served = companion::Serve(ctx, settings, logger, options); !served) {
      logger.error("network scan and power controls are unavailable", {{"error", served.error()}});
    }
  });
  if (!started) logger.error("network scan and power controls are unavailable", {{"error", started.error()}});
}

int regionIDOf(const options& opts) {
  if (opts.regionID < std::numeric_limits<int>::min() || opts.regionID > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(opts.regionID);
}

Result<std::unique_ptr<net::HttpServer>> serve(net::TcpListener listener, net::HttpHandler handler,
                                                 net::HttpServerOptions serverOptions) {
  auto server = std::make_unique<net::HttpServer>(std::move(handler), serverOptions);
  VELON_TRY(server->Serve(std::move(listener)));
  return server;
}

std::string portContext(std::string_view what, std::uint16_t port) {
  return "listen for " + std::string(what) + " on port " + std::to_string(port);
}

// The program holding a port, as messages name it; empty when none can be found.
std::string portHolder(std::uint16_t port) {
  auto sockets = platform::listeningSockets(port, platform::FindProcesses::Yes);
  if (!sockets) return {};
  for (const platform::ListeningSocket& socket : *sockets) {
    if (std::string holder = platform::holderText(socket); !holder.empty()) return holder;
  }
  return {};
}

// A port that cannot be had is named with the program holding it, where one can be found.
Result<net::TcpListener> bound(Result<net::TcpListener> listener, std::string_view what, std::uint16_t port) {
  if (listener) return listener;
  Error err = std::move(listener).error();
  if (std::string holder = portHolder(port); !holder.empty()) {
    err = Error::wrap(std::move(err), "the port is held by " + holder);
  }
  return wrap(std::move(err), portContext(what, port));
}

}  // namespace

Status runBridge(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                 const options& opts) {
  return runBridgeWith(ctx, store, logger, opts, BridgeSettings{});
}

Status runBridgeWith(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                     const options& opts, const BridgeSettings& b) {
  logger.info("starting Velon Companion", {{"version", kProgramVersion}, {"os", kOS}, {"arch", kArch}});
  const state::Settings settings = VELON_TRY(state::LoadSettings(store->Directory()));

  startCompanionListener(ctx, settings, logger, b.companion);

  // Both ports before anything of the tunnel: a second bridge, which cannot have them, must not
  // bring up a tunnel with the same node key, even briefly.
  std::optional<net::TcpListener> pairingListener;
  if (settings.remoteBridge) {
    pairingListener = VELON_TRY(bound(pairing::Listen(b.pairingPort), "pairing", b.pairingPort));
  }
  net::TcpListener controlListener = VELON_TRY(bound(control::Listen(b.controlPort), "local control", b.controlPort));

  // Declared in this order so that they go in the reverse one: the servers (which wait for
  // their handlers) before the pairing manager and the keeper, the keeper's thread before the
  // tunnel server.
  std::shared_ptr<RemoteTunnel> remote;
  std::optional<KeeperThread> keeperThread;
  std::optional<ConnectionWatch> connectionWatch;
  std::shared_ptr<pairing::Manager> manager;
  std::unique_ptr<net::HttpServer> pairingServer;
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
    auto served = serve(std::move(*pairingListener), pairing::Handler(*manager), pairing::serverOptions(logger));
    if (!served) return wrap(served.error(), portContext("pairing", b.pairingPort));
    pairingServer = std::move(*served);
  }

  auto backend = std::make_shared<bridgeBackend>(settings, store, remote ? remoteParts(remote, manager) : RemoteParts{},
                                                 ctx, PairingTimings{b.pairingHold, b.addressWait});
  auto controlServer = serve(std::move(controlListener),
                             control::Handler(store->Snapshot().controlToken, backend, b.control),
                             control::serverOptions());
  if (!controlServer) {
    if (pairingServer) (void)pairingServer->Shutdown(Context::background().withTimeout(b.shutdownGrace));
    return wrap(controlServer.error(), portContext("local control", b.controlPort));
  }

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
  Context deadline = Context::background().withTimeout(b.shutdownGrace);
  if (pairingServer) (void)pairingServer->Shutdown(deadline);
  (void)(*controlServer)->Shutdown(deadline);
  return {};
}

}  // namespace velon::cli
