#pragma once
// The relay's figures: clients, frames and bytes each way, drops by reason and the send
// queues' high-water marks. Kept by the relay's one I/O thread; read there as JSON.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "core/drop_reason.h"

namespace velon::relay {

struct Metrics {
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t connections = 0;    // open now, every phase
  std::uint64_t clients = 0;        // logged in now
  std::uint64_t homeClients = 0;    // logged in and calling this their home relay
  std::uint64_t framesIn = 0;
  std::uint64_t framesOut = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t packetsForwarded = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(DropReason::Count)> drops{};
  std::array<std::uint64_t, static_cast<std::size_t>(PacketDrop::Count)> packetDrops{};
  std::size_t queueHighWaterBytes = 0;   // the most bytes one client's queue ever held
  std::size_t queueHighWaterFrames = 0;  // the most frames one client's queue ever held

  void count(DropReason reason) { ++drops[static_cast<std::size_t>(reason)]; }
  void count(PacketDrop drop) { ++packetDrops[static_cast<std::size_t>(drop)]; }
  std::uint64_t of(DropReason reason) const { return drops[static_cast<std::size_t>(reason)]; }
  std::uint64_t of(PacketDrop drop) const { return packetDrops[static_cast<std::size_t>(drop)]; }
  void noteQueue(std::size_t bytes, std::size_t frames);
};

Json toJson(const Metrics& metrics);

}  // namespace velon::relay
