#pragma once
// Choosing the home region when the endpoint is started without one: the relay list is read
// from its URL, and the endpoint homes in the preferred region when it is listed, otherwise in
// the region whose relays answer the latency probe fastest.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::tunnelnet {

// Only this much of a relay list is read; a longer document fails to decode.
inline constexpr std::size_t kRelayListLimit = 1 << 20;
inline constexpr std::chrono::seconds kRelayListTimeout{10};
// Bound on measuring one relay node.
inline constexpr std::chrono::seconds kProbeTimeout{10};
inline constexpr std::size_t kProbeBodyLimit = 64 * 1024;
// Regions measured at once; a long relay list waits its turn rather than starting a thread per
// region.
inline constexpr std::size_t kMaxProbeThreads = 16;

// Latency of one relay node, or nullopt when it did not answer.
using RelayProbe =
    std::function<std::optional<std::chrono::nanoseconds>(const Context& ctx, const derp::Node& node)>;

// Three GET /derp/probe requests over one connection; the first (which includes connecting)
// is discarded and the faster of the other two counts. Any failure or a status other than 200
// means the node did not answer.
std::optional<std::chrono::nanoseconds> measureRelayNode(const Context& ctx, const derp::Node& node);

// GET url, status 200, at most kRelayListLimit bytes, within kRelayListTimeout. The list's
// nodes keep their certificate checks (InsecureForTests is cleared).
Result<derp::RelayList> fetchRelayList(const Context& ctx, std::string_view url);

// The listed region whose RegionID is preferredID (when not 0), else the region with the lowest
// latency among those not marked Avoid or NoMeasureNoHome (up to kMaxProbeThreads regions are
// measured concurrently, the nodes of one region one after the other). Only a region with a node
// that is not STUNOnly can be chosen, the preferred one too. Fails when no region qualifies.
Result<derp::Region> chooseRegion(const Context& ctx, const derp::RelayList& list, int preferredID,
                                  const RelayProbe& probe);

}  // namespace velon::tunnelnet
