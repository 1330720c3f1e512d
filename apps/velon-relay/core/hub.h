#pragma once
// The relay's registry: the logged-in clients by key, forwarding between them, peer-gone
// notices, admission of new connections against the limits, and the figures. No I/O: the
// connections it holds are protocol objects that their owners feed and drain.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/drop_reason.h"
#include "core/limits.h"
#include "core/metrics.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

class Connection;

struct RelayIdentity {
  tunnelnet::NodePrivateKey privateKey;
  tunnelnet::NodePublicKey publicKey;
};

// What the relay serves over plain HTTP besides the upgrade.
struct ServedDocuments {
  std::string relayListPath = "/derpmap.json";
  std::string relayListJson;
  std::string metricsPath = "/metrics";  // empty: not served; served to loopback clients only
};

struct KeyHash {
  std::size_t operator()(const tunnelnet::NodePublicKey& key) const;
};

class Hub {
 public:
  Hub(RelayIdentity identity, RelayLimits limits, ServedDocuments documents);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const RelayIdentity& identity() const { return identity_; }
  const RelayLimits& limits() const { return limits_; }
  const ServedDocuments& documents() const { return documents_; }
  Metrics& metrics() { return metrics_; }
  const Metrics& metrics() const { return metrics_; }

  // A new connection from `address`: refused (and counted) at the total or per-address limit.
  // Every admitted connection is released exactly once.
  std::optional<DropReason> admit(const std::string& address);
  void release(const std::string& address);

  // Logged-in connections. The newest connection of a key receives its packets; older ones
  // stay as fallbacks until they go.
  void add(Connection& connection);
  void remove(Connection& connection);
  Connection* find(const tunnelnet::NodePublicKey& key) const;

  void forward(Connection& from, const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet);

  // A graceful stop: every logged-in client hears when to come back; its connection ends once
  // the notice is written.
  void restarting(const tunnelnet::derp::RestartingMessage& message);

 private:
  RelayIdentity identity_;
  RelayLimits limits_;
  ServedDocuments documents_;
  Metrics metrics_;
  std::unordered_map<tunnelnet::NodePublicKey, std::vector<Connection*>, KeyHash> clients_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::size_t admitted_ = 0;
};

}  // namespace velon::relay
