#include "tunnelnet/endpoint/region_choice.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "net/tls.h"

namespace velon::tunnelnet {

using Clock = std::chrono::steady_clock;

namespace {

struct Measured {
  const derp::Region* region = nullptr;
  std::optional<std::chrono::nanoseconds> latency;
};

bool hasRelayNode(const derp::Region& region) {
  return std::ranges::any_of(region.Nodes, [](const derp::Node& node) { return !node.STUNOnly; });
}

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

std::optional<std::chrono::nanoseconds> measureRelayNode(const Context& ctx, const derp::Node& node) {
  auto bounded = ctx.withTimeout(kProbeTimeout);
  // A node known only by its address is probed there (the dialer below goes to IPv4 anyway).
  std::string url = "https://" + (node.HostName.empty() ? node.IPv4 : node.HostName);
  if (node.DERPPort != 0) url += ":" + std::to_string(node.DERPPort);
  url += "/derp/probe";

  net::HttpClientOptions options;
  options.insecureForTests = node.InsecureForTests;
  // Reach the relay where its node record says, and check its certificate for the name it says.
  if (!node.IPv4.empty() || !node.CertName.empty()) {
    net::TlsOptions tls{derp::tlsServerName(node), node.InsecureForTests};
    std::string host = derp::dialHost(node);
    options.dial = [tls, host](const Context& c, const net::Url& u) {
      return net::dialTls(c, host, u.port, tls);
    };
  }
  net::HttpClient client(std::move(options));

  std::optional<std::chrono::nanoseconds> best;
  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
    auto response = client.get(bounded, url, kProbeBodyLimit);
    if (!response || response->status != 200) {
      best.reset();
      break;
    }
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    // The first request pays for connecting and is not counted.
    if (i > 0 && (!best || latency < *best)) best = latency;
  }
  client.closeIdle();
  return best;
}

Result<derp::RelayList> fetchRelayList(const Context& ctx, std::string_view url) {
  auto bounded = ctx.withTimeout(kRelayListTimeout);
  net::HttpClient client;
  auto response = VELON_TRY_WRAP(client.get(bounded, url, kRelayListLimit), "fetch relay list");
  if (response.status != 200) return fail("relay list returned " + response.statusText());
  if (response.bodyTruncated) {
    return fail("decode relay list: larger than " + std::to_string(kRelayListLimit) + " bytes");
  }
  auto list = VELON_TRY_WRAP(derp::parseRelayList(response.body), "decode relay list");
  // Whoever serves the list does not decide that its relays go unchecked.
  derp::keepCertificateChecks(list);
  return list;
}

Result<derp::Region> chooseRegion(const Context& ctx, const derp::RelayList& list, int preferredID,
                                  const RelayProbe& probe) {
  if (preferredID != 0) {
    for (const auto& [id, region] : list.Regions) {
      // A preferred region without a relay node to use could never be started with.
      if (region.RegionID == preferredID && hasRelayNode(region)) return region;
    }
  }

  std::vector<Measured> results;
  for (const auto& [id, region] : list.Regions) {
    if (region.Avoid || region.NoMeasureNoHome || !hasRelayNode(region)) continue;
    results.push_back(Measured{&region, std::nullopt});
  }
  {
    // Each worker measures the next region nobody has taken yet.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < results.size(); i = next++) {
        results[i].latency = regionLatency(ctx, *results[i].region, probe);
      }
    };
    std::vector<std::jthread> workers;
    std::size_t wanted = std::min(results.size(), kMaxProbeThreads);
    workers.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the workers already running take the rest
      }
    }
    if (workers.empty()) work();  // no thread could be started: measure here, one after the other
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
