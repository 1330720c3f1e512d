#include "tunnelnet/endpoint/region_choice.h"

#include <thread>
#include <vector>

namespace velon::tunnelnet {

namespace {

struct Measured {
  const derp::Region* region = nullptr;
  std::optional<std::chrono::nanoseconds> latency;
};

// The fastest answer among the region's relay nodes, measured one after the other.
std::optional<std::chrono::nanoseconds> regionLatency(const Context& ctx, const derp::Region& region,
                                                      const RelayProbe& probe) {
  std::optional<std::chrono::nanoseconds> best;
  for (const auto& node : region.Nodes) {
    if (node.STUNOnly) continue;  // carries no relay traffic
    if (ctx.done()) break;
    auto latency = probe(ctx, node);
    if (latency && (!best || *latency < *best)) best = latency;
  }
  return best;
}

}  // namespace

Result<derp::Region> chooseRegion(const Context& ctx, const derp::RelayList& list, int preferredID,
                                  const RelayProbe& probe) {
  if (preferredID != 0) {
    for (const auto& [id, region] : list.Regions) {
      if (region.RegionID == preferredID) return region;
    }
  }

  std::vector<Measured> results;
  for (const auto& [id, region] : list.Regions) {
    if (region.Avoid || region.NoMeasureNoHome) continue;
    results.push_back(Measured{&region, std::nullopt});
  }
  {
    std::vector<std::jthread> probes;
    probes.reserve(results.size());
    for (auto& result : results) {
      probes.emplace_back([&ctx, &probe, &result] { result.latency = regionLatency(ctx, *result.region, probe); });
    }
  }

  const Measured* best = nullptr;
  for (const auto& result : results) {
    if (!result.latency) continue;
    // Equal latencies go to the lower region number, so the choice does not depend on timing.
    if (!best || *result.latency < *best->latency ||
        (*result.latency == *best->latency && result.region->RegionID < best->region->RegionID)) {
      best = &result;
    }
  }
  if (best == nullptr) {
    if (auto err = ctx.err()) return wrap(*err, "choose relay region");
    return fail("choose relay region: no relay region answered");
  }
  return *best->region;
}

}  // namespace velon::tunnelnet
