// Relay region selection of the tunnel server: the pin in the state, its refresh at start, its
// health, and the search for a faster region.
#include "base/file.h"
#include "tunnel/relay_list.h"
#include "tunnel/server.h"
#include "tunnelnet/endpoint/address.h"

namespace velon::tunnel {

std::string Server::relayListURL() const {
  return options_.DERPMapURL.empty() ? std::string(defaultRelayListURL()) : options_.DERPMapURL;
}

Result<derp::RelayList> Server::fetchRelayList(const Context& ctx) const {
  return tunnel::fetchRelayList(ctx, relayListURL());
}

Result<std::optional<derp::Region>> Server::pinnedRegion() const {
  if (!options_.RegionFile.empty()) return VELON_TRY(readRegionFile(options_.RegionFile));
  std::string saved = store_->Snapshot().region;
  if (saved.empty()) return std::optional<derp::Region>();
  auto region = VELON_TRY_WRAP(derp::parseRegion(saved), "decode saved relay region");
  // Only the administrator's region file may switch certificate checks off; the pin copies
  // whatever the endpoint used, that file's region included, and outlives it.
  derp::keepCertificateChecks(region);
  return region;
}

std::optional<derp::Region> Server::refreshedRegion(const Context& ctx, const derp::Region& pinned) {
  auto list = fetchRelayList(ctx);
  if (!list) {
    logger_.warn("unable to refresh relay servers; using the saved list", {{"error", list.error()}});
    return pinned;
  }
  auto listed = findRegion(*list, pinned);
  if (!listed) {
    logger_.info("relay region is no longer listed; picking the nearest one", {{"region", pinned.RegionCode}});
    return std::nullopt;
  }
  if (!regionLatency(ctx, *listed, measure_)) {
    logger_.info("relay region isn't answering; picking the nearest working one", {{"region", listed->RegionCode}});
    return std::nullopt;
  }
  if (auto faster = fasterRegion(ctx, *list, *listed, measure_, logger_)) return faster;
  return listed;  // the listed copy, so that changes to its nodes take effect
}

std::optional<derp::Region> Server::FasterRegion(const Context& ctx) {
  if (!options_.RegionFile.empty()) return std::nullopt;
  auto pinned = pinnedRegion();
  if (!pinned || !*pinned) return std::nullopt;
  auto list = fetchRelayList(ctx);
  if (!list) return std::nullopt;
  // A region that left the list is for CheckRegion to notice.
  auto listed = findRegion(*list, **pinned);
  if (!listed) return std::nullopt;
  return fasterRegion(ctx, *list, *listed, measure_, logger_);
}

RegionHealth Server::CheckRegion(const Context& ctx) {
  if (!options_.RegionFile.empty()) return RegionHealthy;
  auto pinned = pinnedRegion();
  if (!pinned || !*pinned) return RegionUndetermined;
  auto list = fetchRelayList(ctx);
  if (!list) return RegionUndetermined;
  auto listed = findRegion(*list, **pinned);
  if (!listed) return RegionRemoved;
  return regionLatency(ctx, *listed, measure_) ? RegionHealthy : RegionUnreachable;
}

Status Server::Pin(const derp::Region& region) {
  std::string json = derp::toWireJson(region);
  return store_->Update([&json](state::State& state) { state.region = json; });
}

Status Server::Unpin() {
  return store_->Update([](state::State& state) { state.region.clear(); });
}

Status Server::persistRegion(const tunnelnet::Endpoint& endpoint) {
  auto address = VELON_TRY(tunnelnet::parseAddress(endpoint.addressText()));
  if (address.regions.empty()) return fail("tunnel address does not include a relay region");
  return Pin(address.regions.front());
}

}  // namespace velon::tunnel
