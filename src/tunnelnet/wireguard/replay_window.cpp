/*
 * Keeps a ring of 64-bit blocks, one bit per counter, and clears blocks for reuse as the greatest
 * counter advances.
 */
#include "tunnelnet/wireguard/replay_window.h"

namespace velon::tunnelnet::wireguard {

namespace {

// Counters 4096 apart share a bit: 64 and 4160 both fall in block 1.
std::size_t blockOf(std::uint64_t counter) { return static_cast<std::size_t>((counter / 64) % ReplayWindow::kBlocks); }
std::uint64_t bitOf(std::uint64_t counter) { return std::uint64_t{1} << (counter % 64); }

}  // namespace

bool ReplayWindow::fresh(std::uint64_t counter) const {
  if (counter > greatest_) return true;
  // With greatest_ at 5000, 969 is still considered and 968 is refused.
  if (greatest_ - counter >= kWindow) return false;
  return (blocks_[blockOf(counter)] & bitOf(counter)) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!fresh(counter)) return false;
  if (counter > greatest_) {
    // Clear the blocks the window slides over; they hold counters now out of range.
    std::uint64_t from = greatest_ / 64;
    std::uint64_t to = counter / 64;
    std::uint64_t steps = to - from;
    // A longer jump would clear the same blocks again.
    if (steps > kBlocks) steps = kBlocks;
    for (std::uint64_t i = 1; i <= steps; ++i) blocks_[blockOf((from + i) * 64)] = 0;
    greatest_ = counter;
  }
  blocks_[blockOf(counter)] |= bitOf(counter);
  return true;
}

}  // namespace velon::tunnelnet::wireguard
