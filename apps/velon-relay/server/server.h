#pragma once
// velon-relay's server: the listener, the sessions on one I/O thread, TLS from certificate
// files reloaded on request, the graceful stop with its restarting notice, and a log line of
// figures every interval.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "core/hub.h"
#include "core/limits.h"
#include "core/region.h"
#include "tunnelnet/derp/frame.h"

namespace velon::relay {

struct ServerOptions {
  std::string listenHost = "0.0.0.0";
  std::uint16_t port = 443;  // 0: an ephemeral port (tests)
  // Both set: TLS with these PEM files. Both empty: plain TCP (behind a TLS-terminating proxy).
  std::string certFile;
  std::string keyFile;
  RelayLimits limits;
  // The relay list's node; a port of 0 there means the listening port.
  RegionOptions region;
  ServedDocuments documents;
  std::chrono::milliseconds metricsLogInterval = kMetricsLogInterval;
  std::chrono::milliseconds stopFlushDeadline = kStopFlushDeadline;
  tunnelnet::derp::RestartingMessage restartHint{static_cast<std::uint32_t>(kRestartReconnectIn.count()),
                                                 static_cast<std::uint32_t>(kRestartTryFor.count())};
  Logger logger = Logger::discard();
};

class Server {
 public:
  // Loads the certificate and binds the listener; run() serves.
  static Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const tunnelnet::NodePublicKey& publicKey() const;
  const RegionOptions& region() const;

  // Serves on the calling thread until a graceful stop has finished. handleSignals: SIGHUP
  // reloads the certificate, SIGTERM and SIGINT stop gracefully.
  void run(bool handleSignals);

  // From any thread while run() runs elsewhere.
  void reloadCertificate();
  void stop();
  Json metricsJson();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::relay
