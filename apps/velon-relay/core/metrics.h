#pragma once
// The relay's figures. Each thread keeps its own (Counter: written by that thread only, read by
// any without a lock), and a snapshot adds them up with the figures kept in one place (open
// connections, the memory budget, rates). A snapshot is served as JSON and in the Prometheus
// text format and logged once a minute.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/drop_reason.h"

namespace velon::relay {

// A figure with one writer: relaxed loads and stores, so counting costs no locked instruction.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void subtract(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  }
  void raiseTo(std::uint64_t n) {
    if (n > get()) value_.store(n, std::memory_order_relaxed);
  }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct alignas(64) ShardMetrics {
  Counter connectionsAccepted;
  Counter clients;      // logged in now
  Counter homeClients;  // logged in and calling this their home relay
  Counter framesIn;
  Counter framesOut;
  Counter bytesIn;
  Counter bytesOut;
  Counter packetsForwarded;
  Counter tlsHandshakes;
  Counter logins;
  Counter queuedBytes;  // at their real cost
  Counter moves;        // clients moved to the thread of the peers they send to
  Counter queueHighWaterBytes;
  Counter queueHighWaterFrames;
  std::array<Counter, static_cast<std::size_t>(DropReason::Count)> drops;
  std::array<Counter, static_cast<std::size_t>(PacketDrop::Count)> packetDrops;
  Counter meshPacketsSent;      // queued to a link to another relay of the region
  Counter meshPacketsReceived;  // forwarded by another relay and queued to a client here
  std::array<Counter, static_cast<std::size_t>(MeshDrop::Count)> meshDrops;

  void count(DropReason reason) { drops[static_cast<std::size_t>(reason)].add(); }
  void count(PacketDrop drop, std::uint64_t n = 1) { packetDrops[static_cast<std::size_t>(drop)].add(n); }
  void count(MeshDrop drop) { meshDrops[static_cast<std::size_t>(drop)].add(); }
};

// One other relay of the region, as this relay's link to it sees it.
struct MeshPeerFigures {
  std::string peer;  // HOST:PORT as --mesh-with names it
  bool up = false;
  std::uint64_t keys = 0;  // its clients' keys it reports now
  std::uint64_t linksEstablished = 0;
};

struct MetricsSnapshot {
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t connections = 0;  // open now, every phase
  std::uint64_t clients = 0;
  std::uint64_t homeClients = 0;
  std::uint64_t framesIn = 0;
  std::uint64_t framesOut = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t packetsForwarded = 0;
  std::uint64_t tlsHandshakes = 0;
  std::uint64_t logins = 0;
  std::uint64_t moves = 0;
  double tlsHandshakesPerSecond = 0;  // over the last seconds
  double loginsPerSecond = 0;
  std::uint64_t queuedBytes = 0;
  std::uint64_t queueHighWaterBytes = 0;   // the most one client's queue ever held
  std::uint64_t queueHighWaterFrames = 0;
  std::uint64_t memoryBudgetBytes = 0;
  std::uint64_t memoryBudgetUsedBytes = 0;
  std::uint64_t loginThreads = 0;
  std::uint64_t forwardingThreads = 0;
  std::uint64_t logLinesHeldBack = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(DropReason::Count)> drops{};
  std::array<std::uint64_t, static_cast<std::size_t>(PacketDrop::Count)> packetDrops{};
  bool mesh = false;  // this relay is one of a region's several
  std::uint64_t meshPacketsSent = 0;
  std::uint64_t meshPacketsReceived = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(MeshDrop::Count)> meshDrops{};
  std::vector<MeshPeerFigures> meshPeers;

  std::uint64_t of(DropReason reason) const { return drops[static_cast<std::size_t>(reason)]; }
  std::uint64_t of(PacketDrop drop) const { return packetDrops[static_cast<std::size_t>(drop)]; }
  std::uint64_t of(MeshDrop drop) const { return meshDrops[static_cast<std::size_t>(drop)]; }
  std::uint64_t meshPeersUp() const;
  void add(const ShardMetrics& shard);
};

Json toJson(const MetricsSnapshot& metrics);
// The Prometheus text exposition format: counters end in _total, units are in the names.
std::string toPrometheusText(const MetricsSnapshot& metrics);

}  // namespace velon::relay
