#pragma once
// What one shard (thread) of the relay hands to another: a packet for a connection it owns, or a
// peer-gone notice for one. Each shard collects its outgoing mail per destination while it works
// and hands each batch over at the end of its turn; the destination delivers it on its own thread.
// The packets of a batch travel in one buffer, and the destination copies each into a buffer of
// its own: memory is freed by the thread that allocated it, but for the batch's one buffer, so
// the threads do not wait on each other's allocator locks packet by packet.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/directory.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

struct Mail {
  // PeerGone: to a client about a peer. Present, Absent: to a relay of the region watching this
  // one, about a client here. ClosePeer: to a link, asking the other relay to close its
  // connection of a key that logged in here. CloseStale: to a client whose key is here no more.
  enum class Kind : std::uint8_t { Packet, PeerGone, Present, Absent, ClosePeer, CloseStale };
  Kind kind = Kind::Packet;
  tunnelnet::derp::PeerGoneReason reason = tunnelnet::derp::PeerGoneReason::Disconnected;
  bool rerouted = false;             // a packet sent on once already after its connection went
  bool fromMesh = false;             // a packet another relay forwarded: for a client here only
  std::chrono::steady_clock::time_point at{};  // CloseStale: when the other relay asked
  Location to;                       // the receiving connection
  tunnelnet::NodePublicKey destination;  // Packet: the key it was sent to
  tunnelnet::NodePublicKey about;    // Packet: the sender's key; PeerGone: the peer that is gone
  Location from;                     // Packet: the sending connection, for a not-here answer
  // Packet: where its RecvPacket frame is in the batch's blocks; charged to the memory budget.
  std::uint32_t block = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// The packets' bytes go into blocks allocated whole and never grown, so that no packet is copied
// again as a buffer grows, and no block is large enough for the allocator to map it by itself.
inline constexpr std::size_t kMailBlockSize = 96 * 1024;

struct MailBatch {
  std::uint32_t shard = 0;
  std::vector<Mail> mail;
  std::vector<std::vector<std::uint8_t>> blocks;

  // Room for a frame of `size` bytes: the block it goes into, at its end.
  std::vector<std::uint8_t>& blockFor(std::size_t size) {
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < size) {
      blocks.emplace_back().reserve(std::max(size, kMailBlockSize));
    }
    return blocks.back();
  }
  std::span<const std::uint8_t> frameOf(const Mail& m) const {
    return std::span(blocks[m.block]).subspan(m.offset, m.length);
  }
};

}  // namespace velon::relay
