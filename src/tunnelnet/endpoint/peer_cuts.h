#pragma once
// Counts the times each peer was cut off (Endpoint::disconnect), so that a packet decrypted
// before a cut and handed to the stack after the cut's last reset is caught: its receiver reads
// the count of all cuts before decrypting (the packet's peer is known only after) and asks
// once the packet is handed on whether its peer was cut since. Peers share a fixed
// number of slots, so the memory never grows; two peers in one slot see each other's cuts, which
// costs at most the reset of a connection that a packet of the other peer was opening just then.

#include <array>
#include <cstdint>
#include <mutex>

#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet {

class PeerCuts {
 public:
  // Cuts of all peers so far; read before the packet is decrypted.
  std::uint64_t count() const;
  // Whether the peer was cut since count() gave `before`. A packet handed to the stack before a
  // false answer is reset by the cut's last reset, which comes after cut().
  bool cutSince(const NodePublicKey& peer, std::uint64_t before) const;
  // Called by a cut after the peer's sessions are gone, before its last reset.
  void cut(const NodePublicKey& peer);

 private:
  static constexpr std::size_t kSlots = 256;
  static std::size_t slotOf(const NodePublicKey& peer) { return peer.bytes[0] ^ peer.bytes[31]; }
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  std::array<std::uint64_t, kSlots> lastCut_{};  // total_ just after the last cut in the slot
};

}  // namespace velon::tunnelnet
