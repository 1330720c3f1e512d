#include "server/server.h"

#include <atomic>
#include <csignal>
#include <future>
#include <unordered_set>
#include <vector>

#include "net/asio.h"
#include "server/server_signals.h"
#include "server/session.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// The shared read buffer: a whole largest frame fits.
constexpr std::size_t kReadBufferSize = 80 * 1024;
// After a failed accept (out of descriptors, say) the listener waits this long.
constexpr std::chrono::milliseconds kAcceptRetry{100};
}  // namespace

struct Server::Impl final : SessionHost {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}
  ~Impl() override {
    // Closed while the hub and the I/O context are still whole.
    std::vector<std::shared_ptr<Session>> all(sessions.begin(), sessions.end());
    for (const auto& session : all) session->close();
  }

  ServerOptions options;
  std::unique_ptr<Hub> hub_;  // made once the listening port is known: the relay list names it
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer metricsTimer{io};
  asio::steady_timer stopTimer{io};
  asio::signal_set signals{io};
  std::unique_ptr<TlsContext> tls;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBufferSize);
  std::uint16_t port = 0;  // the listening port, fixed once bound
  bool stopping = false;
  std::atomic<bool> running{false};

  Hub& hub() override { return *hub_; }
  std::span<std::uint8_t> readBuffer() override { return buffer; }
  const Logger& logger() const override { return options.logger; }

  void forget(Session& session) override {
    // The session stays alive until the handler that closed it returns.
    auto self = session.shared_from_this();
    sessions.erase(self);
    if (stopping && sessions.empty()) stopTimer.cancel();
  }

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || stopping) return;
      if (ec) {
        options.logger.warn("could not accept a connection", {{"error", ec.message()}});
        acceptRetry.expires_after(kAcceptRetry);
        acceptRetry.async_wait([this](error_code wait) {
          if (!wait && !stopping) accept();
        });
        return;
      }
      onAccepted(std::move(socket));
      accept();
    });
  }

  void onAccepted(tcp::socket socket) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    if (hub_->admit(remote.address().to_string())) return;  // refused and counted; the socket closes
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto session = std::make_shared<Session>(*this, std::move(socket), remote.address().to_string(),
                                             remote.address().is_loopback());
    sessions.insert(session);
    session->start(tls.get());
  }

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

  void reload() {
    if (!tls) return;
    if (auto status = tls->reload(); !status) {
      options.logger.error("certificate not reloaded; the old one stays in use", {{"error", status.error()}});
      return;
    }
    options.logger.info("certificate reloaded", {{"file", options.certFile}});
  }

  void logFigures() {
    metricsTimer.expires_after(options.metricsLogInterval);
    metricsTimer.async_wait([this](error_code ec) {
      if (ec || stopping) return;
      const Metrics& m = hub_->metrics();
      options.logger.info("relay figures",
                          {{"connections", m.connections},
                           {"clients", m.clients},
                           {"frames_in", m.framesIn},
                           {"frames_out", m.framesOut},
                           {"bytes_in", m.bytesIn},
                           {"bytes_out", m.bytesOut},
                           {"packets_forwarded", m.packetsForwarded},
                           {"drops", toWireJson(toJson(m)["drops"])},
                           {"packet_drops", toWireJson(toJson(m)["packet_drops"])},
                           {"queue_high_water_bytes", m.queueHighWaterBytes},
                           {"queue_high_water_frames", m.queueHighWaterFrames}});
      logFigures();
    });
  }

  // Every logged-in client hears when to come back; the others are closed. Whatever has not
  // been written when the deadline passes is given up.
  void beginStop() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    signals.cancel(ignored);
    metricsTimer.cancel();
    hub_->restarting(options.restartHint);
    std::vector<std::shared_ptr<Session>> all(sessions.begin(), sessions.end());
    for (const auto& session : all) {
      if (!session->flushingLastFrames()) session->close();
    }
    if (sessions.empty()) return;
    stopTimer.expires_after(options.stopFlushDeadline);
    stopTimer.async_wait([this](error_code) {
      std::vector<std::shared_ptr<Session>> rest(sessions.begin(), sessions.end());
      for (const auto& session : rest) session->close();
    });
  }
};

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  // Clients go away at any moment; OpenSSL writes to their sockets without MSG_NOSIGNAL, and a
  // write after a reset must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  RelayIdentity identity;
  identity.privateKey = VELON_TRY_WRAP(tunnelnet::generateNodePrivateKey(), "make the relay key");
  identity.publicKey = identity.privateKey.publicKey();

  std::unique_ptr<TlsContext> tls;
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    if (options.certFile.empty() || options.keyFile.empty()) return fail("TLS needs both a certificate and a key file");
    tls = VELON_TRY(TlsContext::load(options.certFile, options.keyFile));
  }

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->tls = std::move(tls);
  const ServerOptions& o = impl->options;
  error_code ec;
  auto address = asio::ip::make_address(o.listenHost, ec);
  if (ec) return fail("bad listen address \"" + o.listenHost + "\"");
  tcp::endpoint endpoint(address, o.port);
  std::string where = o.listenHost + ":" + std::to_string(o.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string hint = ec == asio::error::access_denied && o.port < 1024
                           ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)"
                           : "";
    return fail("listen on " + where + ": " + ec.message() + hint);
  }
  impl->port = impl->acceptor.local_endpoint().port();
  if (impl->options.region.port == 0) impl->options.region.port = impl->port;
  ServedDocuments documents = impl->options.documents;
  documents.relayListJson = tunnelnet::derp::toWireJson(relayListFor(impl->options.region));
  impl->hub_ = std::make_unique<Hub>(std::move(identity), impl->options.limits, std::move(documents));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

const tunnelnet::NodePublicKey& Server::publicKey() const { return impl_->hub_->identity().publicKey; }

const RegionOptions& Server::region() const { return impl_->options.region; }

void Server::run(bool handleSignals) {
  Impl& impl = *impl_;
  if (handleSignals) {
    for (int signal : {SIGHUP, SIGTERM, SIGINT}) impl.signals.add(signal);
    impl.waitForSignals();
    // Blocked since the program started (main.cpp): one that came meanwhile is taken now.
    unblockServerSignals();
  }
  impl.accept();
  impl.logFigures();
  impl.options.logger.info("relay listening", {{"address", impl.options.listenHost + ":" + std::to_string(port())},
                                               {"tls", impl.tls != nullptr},
                                               {"key", impl.hub_->identity().publicKey.text()}});
  impl.running = true;
  impl.io.run();
  impl.running = false;
  impl.options.logger.info("relay stopped");
}

void Server::reloadCertificate() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->reload(); });
}

void Server::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->beginStop(); });
}

// Called while run() is serving on another thread (or after it returned).
Json Server::metricsJson() {
  if (!impl_->running) return toJson(impl_->hub_->metrics());
  std::promise<Json> promise;
  auto future = promise.get_future();
  asio::post(impl_->io, [&] { promise.set_value(toJson(impl_->hub_->metrics())); });
  return future.get();
}

}  // namespace velon::relay
