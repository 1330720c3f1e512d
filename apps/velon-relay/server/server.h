#pragma once
// velon-relay's server: the listeners (the relay's public one and the figures' own), login and
// forwarding threads with their sessions, TLS from certificate files reloaded on request, the
// graceful stop with its restarting notice, a log line of figures every interval, and freed
// memory given back once a storm of connections is over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "core/address.h"
#include "core/hub.h"
#include "core/limits.h"
#include "core/memory_return.h"
#include "core/region.h"
#include "tunnelnet/derp/frame.h"

namespace velon::relay {

inline constexpr const char* kDefaultMetricsListen = "127.0.0.1:9470";

struct ServerOptions {
  std::string listenHost = "0.0.0.0";
  std::uint16_t port = 443;  // 0: an ephemeral port (tests)
  // Both set: TLS with these PEM files. Both empty: plain TCP (behind a TLS-terminating proxy).
  std::string certFile;
  std::string keyFile;
  RelayLimits limits;
  // Login threads and as many forwarding threads; 0: the cores this process may run on.
  std::size_t threads = 0;
  // Where the figures are served, "host:port" ("[v6]:port"); empty: nowhere. Never the relay's port.
  std::string metricsListen = kDefaultMetricsListen;
  // Connections from these addresses start with a PROXY header naming their client.
  std::vector<AddressRange> proxies;
  // The relay list's node; a port of 0 there means the listening port. With region.mesh set the
  // relay links to every other relay named there.
  RegionOptions region;
  // The region's key (needed with region.mesh), the authorities the other relays' certificates
  // are checked against (empty: the system's), and the links' timings.
  std::optional<MeshKey> meshKey;
  std::string meshCaFile;
  MeshTiming meshTiming;
  ServedDocuments documents;
  std::chrono::milliseconds metricsLogInterval = kMetricsLogInterval;
  std::chrono::milliseconds stopFlushDeadline = kStopFlushDeadline;
  tunnelnet::derp::RestartingMessage restartHint{static_cast<std::uint32_t>(kRestartReconnectIn.count()),
                                                 static_cast<std::uint32_t>(kRestartTryFor.count())};
  // Giving freed memory back: how often it is considered, how long the load must have stopped
  // growing, and (for tests) the free heap's size and the trim itself.
  std::chrono::milliseconds memoryCheckInterval{1'000};
  std::chrono::milliseconds memoryReturnSettle = kMemoryReturnSettle;
  std::size_t memoryReturnMinimumFree = kMemoryReturnMinimumFree;
  std::function<std::size_t()> freeHeapBytes;  // empty: the allocator's own figure
  std::function<void()> trimHeap;              // empty: the allocator's trim
  Logger logger = Logger::discard();
};

// The cores this process may run on.
std::size_t availableCores();

class Server {
 public:
  // Loads the certificate, binds the listeners and starts the threads; run() serves.
  static Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::uint16_t metricsPort() const;  // 0 without a figures listener
  const tunnelnet::NodePublicKey& publicKey() const;
  const RegionOptions& region() const;

  // Serves on the calling thread until a graceful stop has finished. handleSignals: SIGHUP
  // reloads the certificate, SIGTERM and SIGINT stop gracefully.
  void run(bool handleSignals);

  // From any thread while run() runs elsewhere.
  void reloadCertificate();
  void stop();
  MetricsSnapshot metrics() const;
  Json metricsJson() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::relay
