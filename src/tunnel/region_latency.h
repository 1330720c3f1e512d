#pragma once
// How fast relay regions answer, and whether another region is enough faster to move to.

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/context.h"
#include "base/logger.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/endpoint/region_choice.h"

namespace velon::tunnel {

namespace derp = tunnelnet::derp;

// Latency of one relay node, or nullopt when it did not answer. Replaceable (tests script it).
using RelayProbe = tunnelnet::RelayProbe;

// A region is only worth moving to when it answers this much faster than the current one.
inline constexpr std::chrono::milliseconds kFasterMargin{30};
// Regions measured at once; a long relay list waits its turn instead of starting a thread for
// every region it lists.
inline constexpr std::size_t kMaxRegionsMeasuredAtOnce = 16;

// The default probe: three GET https://HostName/derp/probe on one fresh connection (at the
// node's DERP port when it names one), at most 64 KiB of body each, all within 10 seconds; the
// first is discarded (it pays for connecting), the faster of the other two counts. Any failure
// or a status other than 200 means the node did not answer.
std::optional<std::chrono::nanoseconds> measureRelay(const Context& ctx, const derp::Node& node);

// The fastest answer among the region's nodes, probed one after the other; nullopt when none
// answered.
std::optional<std::chrono::nanoseconds> regionLatency(const Context& ctx, const derp::Region& region,
                                                      const RelayProbe& probe);

// Measures every listed region at once and returns the fastest other region when it beats
// `current` (as listed) by more than kFasterMargin; nullopt when it does not, or when the
// current region or every other region did not answer. Logs the move it suggests.
std::optional<derp::Region> fasterRegion(const Context& ctx, const derp::RelayList& list,
                                         const derp::Region& current, const RelayProbe& probe,
                                         const Logger& logger);

}  // namespace velon::tunnel
