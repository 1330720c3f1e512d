/*
 * Decides when a heap trim is worth its cost, from samples the caller passes in.
 */
#include "core/memory_return.h"

namespace velon::relay {

MemoryReturn::MemoryReturn(Clock::time_point now, Clock::duration settle, std::size_t minimumFree)
    : settle_(settle), minimumFree_(minimumFree), lastGrowth_(now), lastTrim_(now) {}

bool MemoryReturn::due(Clock::time_point now, std::size_t connections, std::size_t freeHeapBytes) {
  // Growth is measured against the previous sample, not a peak, so one rise after a fall restarts
  // the wait.
  if (connections > lastConnections_) lastGrowth_ = now;
  lastConnections_ = connections;
  if (freeHeapBytes < minimumFree_ || now - lastGrowth_ < settle_ || now - lastTrim_ < settle_) return false;
  lastTrim_ = now;
  return true;
}

}  // namespace velon::relay
