/*
 * Stamps a peer's slot with the running number of cuts, so a stamp above an earlier reading of the
 * total reveals a later cut.
 */
#include "tunnelnet/endpoint/peer_cuts.h"

namespace velon::tunnelnet {

std::uint64_t PeerCuts::count() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool PeerCuts::cutSince(const NodePublicKey& peer, std::uint64_t before) const {
  std::lock_guard lock(mu_);
  return lastCut_[slotOf(peer)] > before;
}

void PeerCuts::cut(const NodePublicKey& peer) {
  std::lock_guard lock(mu_);
  lastCut_[slotOf(peer)] = ++total_;
}

}  // namespace velon::tunnelnet
