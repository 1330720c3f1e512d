#pragma once
// What the relay's threads share: its identity and limits, the directory of logged-in keys,
// admission of new connections, the memory budget of the queues, and the figures of every
// shard. Each thread's own part (its connections, their queues, its figures) is a Shard.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/admission.h"
#include "core/directory.h"
#include "core/limits.h"
#include "core/login.h"
#include "core/memory_budget.h"
#include "core/mesh.h"
#include "core/metrics.h"

namespace velon::relay {

class Shard;

// This relay's part in a region of several: the region's key, the timings of the links, and
// the other relays by the index their links carry.
struct MeshSetup {
  std::optional<MeshKey> key;
  MeshTiming timing;
  std::vector<std::string> peers;  // HOST:PORT of every other relay, in the region's order
};

// What the relay serves over plain HTTP besides the upgrade.
struct ServedDocuments {
  std::string relayListPath = "/derpmap.json";
  std::string relayListJson;
  // On the figures' own listener: the Prometheus text at this path, JSON at this path + ".json".
  std::string metricsPath = "/metrics";
};

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  Hub(RelayIdentity identity, RelayLimits limits, ServedDocuments documents, Clock::time_point now = Clock::now());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const RelayIdentity& identity() const { return identity_; }
  const RelayLimits& limits() const { return limits_; }
  const ServedDocuments& documents() const { return documents_; }
  Directory& directory() { return directory_; }
  MemoryBudget& budget() { return budget_; }
  Admission& admission() { return admission_; }
  // The figures of the thread that accepts connections (refusals before any shard has them).
  ShardMetrics& acceptMetrics() { return acceptMetrics_; }

  // Before any shard runs.
  void setMesh(MeshSetup mesh);
  const std::optional<MeshKey>& meshKey() const { return mesh_.key; }
  const MeshTiming& meshTiming() const { return mesh_.timing; }
  std::size_t meshPeers() const { return mesh_.peers.size(); }
  // What a mesh connection's queue may hold of its reports before it is given up (it is asked
  // to start over): room for a report of every client, twice over.
  std::size_t meshBacklogCap() const;
  // The links' state for the figures, written by the thread of each link.
  void meshLinkUp(std::size_t peer);
  void meshLinkDown(std::size_t peer);
  void meshKeys(std::size_t peer, std::size_t keys);
  // How many times the link to peer has logged in since the start.
  std::uint64_t meshLinks(std::size_t peer) const;
  // The mesh connections watching this relay's clients come and go. The list is small (the
  // region's other relays) and read at every login and logout.
  void addWatcher(Location watcher);
  void removeWatcher(Location watcher);
  std::vector<Location> watchers() const;

  // How much of the budget each shard's lease takes at a time.
  std::size_t leaseChunk() const;
  void setThreads(std::size_t login, std::size_t forwarding);
  void addHeldBackLogLines(std::size_t n);

  // Whether a shard may take one more client from another: it does not end up with much more
  // than its share, so that clients following their peers do not all crowd on one thread.
  bool canTake(std::uint32_t to, std::uint32_t from) const;

  MetricsSnapshot snapshot() const;
  // Once a second or so, from one thread: samples for the rates in the snapshot.
  void tick(Clock::time_point now);

 private:
  friend class Shard;
  void enlist(Shard& shard);
  void unlist(Shard& shard);

  RelayIdentity identity_;
  const RelayLimits limits_;
  ServedDocuments documents_;
  Directory directory_;
  MemoryBudget budget_;
  Admission admission_;
  ShardMetrics acceptMetrics_;
  MeshSetup mesh_;
  struct PeerState {
    std::atomic<bool> up{false};
    std::atomic<std::uint64_t> keys{0};
    std::atomic<std::uint64_t> links{0};
  };
  std::unique_ptr<PeerState[]> peerStates_;
  std::atomic<std::size_t> watcherCount_{0};
  mutable std::mutex watchersMutex_;
  std::vector<Location> watchers_;

  mutable std::mutex mutex_;  // guards what follows; never held while a shard runs its connections
  std::vector<Shard*> shards_;
  std::size_t loginThreads_ = 0;
  std::size_t forwardingThreads_ = 0;
  std::uint64_t logLinesHeldBack_ = 0;
  struct Sample {
    Clock::time_point at;
    std::uint64_t handshakes;
    std::uint64_t logins;
  };
  std::deque<Sample> samples_;
};

}  // namespace velon::relay
