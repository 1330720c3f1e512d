/*
 * Raises the queue high-water marks and turns a Metrics into one JSON object, with the two kinds
 * of drops as nested objects.
 */
#include "core/metrics.h"

#include <algorithm>

namespace velon::relay {

// The two maxima are independent and may come from different moments: 100 bytes in 9 frames, then
// 500 bytes in 2, leaves 500 and 9.
void Metrics::noteQueue(std::size_t bytes, std::size_t frames) {
  queueHighWaterBytes = std::max(queueHighWaterBytes, bytes);
  queueHighWaterFrames = std::max(queueHighWaterFrames, frames);
}

Json toJson(const Metrics& m) {
  Json drops = Json::object();
  // Counter and name are paired by index, so the name table must keep the order of the enum.
  // Reasons still at zero are written too.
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
  out["drops"] = std::move(drops);
  out["packet_drops"] = std::move(packetDrops);
  out["queue_high_water_bytes"] = m.queueHighWaterBytes;
  out["queue_high_water_frames"] = m.queueHighWaterFrames;
  return out;
}

}  // namespace velon::relay
