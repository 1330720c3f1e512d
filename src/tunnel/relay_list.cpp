#include "tunnel/relay_list.h"

#include <algorithm>

#include "base/file.h"
#include "net/http_client.h"

namespace velon::tunnel {

std::string_view defaultRelayListURL() { return VELON_RELAY_LIST_URL; }

Result<derp::RelayList> fetchRelayList(const Context& ctx, std::string_view url) {
  auto bounded = ctx.withTimeout(kRelayListTimeout);
  net::HttpClient http;
  auto response = VELON_TRY(http.get(bounded, url, kRelayListLimit));
  if (response.status != 200) return fail("relay list returned " + response.statusText());
  // A body longer than the limit is read only that far; a list cut off there does not decode.
  auto list = VELON_TRY_WRAP(derp::parseRelayList(response.body), "decode relay list");
  // Whoever serves the list does not decide that its relays go unchecked.
  derp::keepCertificateChecks(list);
  return list;
}

Result<derp::Region> readRegionFile(std::string_view path) {
  auto text = VELON_TRY_WRAP(readFile(pathFromUtf8(path)), "read relay region");
  derp::Region region = VELON_TRY_WRAP(derp::parseRegion(text), "decode relay region");
  bool usable = std::ranges::any_of(region.Nodes, [](const derp::Node& node) {
    return !node.STUNOnly && !derp::dialHost(node).empty();
  });
  // A record of something else ({} say) decodes as a region without relays, which the tunnel
  // would retry to reach for ever.
  if (!usable) return fail("decode relay region: it lists no relay server to connect to");
  return region;
}

std::optional<derp::Region> findRegion(const derp::RelayList& list, const derp::Region& region) {
  auto sharesHost = [&region](const derp::Node& listed) {
    return !listed.HostName.empty() &&
           std::ranges::any_of(region.Nodes, [&](const derp::Node& node) { return node.HostName == listed.HostName; });
  };
  for (const auto& [id, listed] : list.Regions) {
    if (std::ranges::any_of(listed.Nodes, sharesHost)) return listed;
  }
  return std::nullopt;
}

}  // namespace velon::tunnel
