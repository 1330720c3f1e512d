/*
 * Gathers the counters of the relay's shards into one snapshot and writes it out in two forms,
 * JSON and the Prometheus text format. The snapshot is filled first, one add per shard, and the
 * writers then only read it, so both forms can be made from the same figures. Drop counts are
 * arrays indexed by reason, and the name tables use the same index. The mesh figures appear in
 * either form only when the snapshot's mesh flag is set.
 */
#include "core/metrics.h"

#include <algorithm>
#include <cstdio>

namespace velon::relay {

// Adds to what the snapshot already holds, so start from a fresh one and pass each shard once; a
// second pass would double the sums. Figures that belong to the whole relay, such as open
// connections, rates, the memory budget and thread counts, are not touched here and must be set
// separately.
void MetricsSnapshot::add(const ShardMetrics& s) {
  connectionsAccepted += s.connectionsAccepted.get();
  clients += s.clients.get();
  homeClients += s.homeClients.get();
  framesIn += s.framesIn.get();
  framesOut += s.framesOut.get();
  bytesIn += s.bytesIn.get();
  bytesOut += s.bytesOut.get();
  packetsForwarded += s.packetsForwarded.get();
  tlsHandshakes += s.tlsHandshakes.get();
  logins += s.logins.get();
  moves += s.moves.get();
  queuedBytes += s.queuedBytes.get();
  // A high-water mark describes one client's queue, so shards are combined by maximum: marks of
  // 3000 and 5000 bytes give 5000, where a sum would describe a queue that never existed.
  queueHighWaterBytes = std::max(queueHighWaterBytes, s.queueHighWaterBytes.get());
  queueHighWaterFrames = std::max(queueHighWaterFrames, s.queueHighWaterFrames.get());
  // The index is the reason, so a new reason needs its name at the same position in the name
  // table, or both writers will label the counts wrongly.
  for (std::size_t i = 0; i < drops.size(); ++i) drops[i] += s.drops[i].get();
  for (std::size_t i = 0; i < packetDrops.size(); ++i) packetDrops[i] += s.packetDrops[i].get();
  meshPacketsSent += s.meshPacketsSent.get();
  meshPacketsReceived += s.meshPacketsReceived.get();
  for (std::size_t i = 0; i < meshDrops.size(); ++i) meshDrops[i] += s.meshDrops[i].get();
}

// Derived from the peer list on each call, so it cannot disagree with the per-peer figures written
// beside it.
std::uint64_t MetricsSnapshot::meshPeersUp() const {
  return static_cast<std::uint64_t>(std::count_if(meshPeers.begin(), meshPeers.end(), [](const auto& p) { return p.up; }));
}

// The keys are what readers of this output look up, so renaming one breaks them even though
// nothing here fails to build. Counters stay integers here, whereas the Prometheus form turns them
// into doubles.
Json toJson(const MetricsSnapshot& m) {
  Json drops = Json::object();
  for (std::size_t i = 0; i < m.drops.size(); ++i) drops[std::string(kDropReasonNames[i])] = m.drops[i];
  Json packetDrops = Json::object();
  for (std::size_t i = 0; i < m.packetDrops.size(); ++i) {
    packetDrops[std::string(kPacketDropNames[i])] = m.packetDrops[i];
  }
  Json out = Json::object();
  out["connections_accepted"] = m.connectionsAccepted;
  out["connections"] = m.connections;
  out["clients"] = m.clients;
  out["home_clients"] = m.homeClients;
  out["frames_in"] = m.framesIn;
  out["frames_out"] = m.framesOut;
  out["bytes_in"] = m.bytesIn;
  out["bytes_out"] = m.bytesOut;
  out["packets_forwarded"] = m.packetsForwarded;
  out["tls_handshakes"] = m.tlsHandshakes;
  out["tls_handshakes_per_second"] = m.tlsHandshakesPerSecond;
  out["logins"] = m.logins;
  out["logins_per_second"] = m.loginsPerSecond;
  out["client_moves"] = m.moves;
  out["drops"] = std::move(drops);
  out["packet_drops"] = std::move(packetDrops);
  out["queued_bytes"] = m.queuedBytes;
  out["queue_high_water_bytes"] = m.queueHighWaterBytes;
  out["queue_high_water_frames"] = m.queueHighWaterFrames;
  out["memory_budget_bytes"] = m.memoryBudgetBytes;
  out["memory_budget_used_bytes"] = m.memoryBudgetUsedBytes;
  out["login_threads"] = m.loginThreads;
  out["forwarding_threads"] = m.forwardingThreads;
  out["log_lines_held_back"] = m.logLinesHeldBack;
  // Without a mesh the whole object is left out, so a reader can tell "no mesh" from a mesh with
  // no peers up.
  if (m.mesh) {
    Json mesh = Json::object();
    mesh["peers_up"] = m.meshPeersUp();
    mesh["packets_sent"] = m.meshPacketsSent;
    mesh["packets_received"] = m.meshPacketsReceived;
    Json meshDrops = Json::object();
    for (std::size_t i = 0; i < m.meshDrops.size(); ++i) meshDrops[std::string(kMeshDropNames[i])] = m.meshDrops[i];
    mesh["drops"] = std::move(meshDrops);
    Json peers = Json::array();
    for (const MeshPeerFigures& p : m.meshPeers) {
      peers.push_back({{"peer", p.peer}, {"up", p.up}, {"keys", p.keys}, {"links_established", p.linksEstablished}});
    }
    mesh["peers"] = std::move(peers);
    out["mesh"] = std::move(mesh);
  }
  return out;
}

namespace {

// Collects the text line by line. Call family once for a metric, then sample for each of its
// values before the next family starts, since the format wants a metric's lines in one group.
// Names are given without the common prefix, which is added here.
class PrometheusText {
 public:
  // The help text is written unescaped and must therefore hold no line break or backslash.
  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP velon_relay_";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE velon_relay_";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Labels come ready-made as name="value" pairs, and an empty string leaves out the braces. For
  // example, ("threads", "role=\"login\"", 2) writes velon_relay_threads{role="login"} 2.
  void sample(const char* name, const std::string& labels, double value) {
    char number[64];
    // Seventeen significant digits are enough to read the same double back, and the longest such
    // text fits the buffer easily.
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += "velon_relay_";
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    text_ += number;
    text_ += '\n';
  }
  // For a metric with a single value and no labels; one with labels calls family and sample
  // itself, so that its header is not repeated.
  void one(const char* name, const char* type, const char* help, double value) {
    family(name, type, help);
    sample(name, "", value);
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string toPrometheusText(const MetricsSnapshot& m) {
  PrometheusText out;
  // A double holds whole numbers exactly up to 2^53; a byte counter beyond that is rounded to a
  // nearby value.
  auto u = [](std::uint64_t v) { return static_cast<double>(v); };
  out.one("connections_accepted_total", "counter", "Connections accepted since the start.", u(m.connectionsAccepted));
  out.one("connections", "gauge", "Connections open now, in every phase.", u(m.connections));
  out.one("clients", "gauge", "Clients logged in now.", u(m.clients));
  out.one("home_clients", "gauge", "Clients logged in that call this relay their home.", u(m.homeClients));
  out.one("frames_received_total", "counter", "Frames received from clients.", u(m.framesIn));
  out.one("frames_sent_total", "counter", "Frames written to clients.", u(m.framesOut));
  out.one("received_bytes_total", "counter", "Bytes received from clients (after TLS).", u(m.bytesIn));
  out.one("sent_bytes_total", "counter", "Bytes written to clients (before TLS).", u(m.bytesOut));
  out.one("packets_forwarded_total", "counter", "Packets queued to their destination.", u(m.packetsForwarded));
  out.one("tls_handshakes_total", "counter", "TLS handshakes completed.", u(m.tlsHandshakes));
  out.one("tls_handshakes_per_second", "gauge", "TLS handshakes completed per second, over the last seconds.",
          m.tlsHandshakesPerSecond);
  out.one("logins_total", "counter", "Relay logins completed.", u(m.logins));
  out.one("logins_per_second", "gauge", "Relay logins per second, over the last seconds.", m.loginsPerSecond);
  out.one("client_moves_total", "counter", "Clients moved to the thread of the peers they send to.", u(m.moves));
  out.family("connection_drops_total", "counter", "Connections refused or ended by the relay, by reason.");
  // Reasons with a count of zero are written too, so each series exists before its first drop and
  // a rise from zero can be seen.
  for (std::size_t i = 0; i < m.drops.size(); ++i) {
    out.sample("connection_drops_total", "reason=\"" + std::string(kDropReasonNames[i]) + "\"", u(m.drops[i]));
  }
  out.family("packet_drops_total", "counter", "Frames not queued to a client (its connection stays), by reason.");
  for (std::size_t i = 0; i < m.packetDrops.size(); ++i) {
    out.sample("packet_drops_total", "reason=\"" + std::string(kPacketDropNames[i]) + "\"", u(m.packetDrops[i]));
  }
  out.one("queued_bytes", "gauge", "Memory the send queues hold now, at the frames' real cost.", u(m.queuedBytes));
  out.one("queue_high_water_bytes", "gauge", "The most one client's queue has held.", u(m.queueHighWaterBytes));
  out.one("queue_high_water_frames", "gauge", "The most frames one client's queue has held.", u(m.queueHighWaterFrames));
  out.one("memory_budget_bytes", "gauge", "The memory budget of all send queues together.", u(m.memoryBudgetBytes));
  out.one("memory_budget_used_bytes", "gauge", "Memory taken from the budget now.", u(m.memoryBudgetUsedBytes));
  // One family with a role label, so the total is the sum over the roles.
  out.family("threads", "gauge", "Threads of the relay, by role.");
  out.sample("threads", "role=\"login\"", u(m.loginThreads));
  out.sample("threads", "role=\"forwarding\"", u(m.forwardingThreads));
  out.one("log_lines_held_back_total", "counter", "Log lines about refusals held back by the log budget.",
          u(m.logLinesHeldBack));
  // As in the JSON form, a relay without a mesh writes none of these families, not zeros.
  if (m.mesh) {
    out.one("mesh_peers_up", "gauge", "Other relays of the region this relay's links are logged in to.",
            u(m.meshPeersUp()));
    out.family("mesh_packets_total", "counter", "Packets between this relay and the others of its region.");
    out.sample("mesh_packets_total", "direction=\"sent\"", u(m.meshPacketsSent));
    out.sample("mesh_packets_total", "direction=\"received\"", u(m.meshPacketsReceived));
    out.family("mesh_drops_total", "counter", "What the mesh did not carry, by reason.");
    for (std::size_t i = 0; i < m.meshDrops.size(); ++i) {
      out.sample("mesh_drops_total", "reason=\"" + std::string(kMeshDropNames[i]) + "\"", u(m.meshDrops[i]));
    }
    // Peer names come from the relay's own options, never from a client.
    out.family("mesh_peer_up", "gauge", "Whether this relay's link to another relay of the region is logged in.");
    // The name goes into the label unescaped, so it must hold no quote, backslash or line break.
    // The peers are walked twice, here and for their keys, because the samples of one family must
    // stay together.
    for (const MeshPeerFigures& p : m.meshPeers) out.sample("mesh_peer_up", "peer=\"" + p.peer + "\"", p.up ? 1 : 0);
    out.family("mesh_peer_keys", "gauge", "Keys another relay of the region reports connected there.");
    for (const MeshPeerFigures& p : m.meshPeers) out.sample("mesh_peer_keys", "peer=\"" + p.peer + "\"", u(p.keys));
  }
  return out.take();
}

}  // namespace velon::relay
