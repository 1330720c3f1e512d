// Relay lists (as fetched), region files and region records (as pinned in the state). A record
// that reads back from its written form is the same record; a region found again in a list
// has the host name it was looked up by.

#include <fuzzer/FuzzedDataProvider.h>

#include "support.h"
#include "tunnel/relay_list.h"
#include "tunnelnet/derp/derpmap.h"

using namespace velon;
using namespace velon::tunnelnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  bool asList = input.ConsumeBool();
  std::string text = input.ConsumeRemainingBytesAsString();

  if (!asList) {
    auto region = derp::parseRegion(text);
    if (!region) return 0;
    for (const auto& node : region->Nodes) {
      (void)derp::dialHost(node);
      (void)derp::tlsServerName(node);
      int port = derp::dialPort(node);
      fuzz::check(node.DERPPort != 0 || port == 443, "443 when no port is set");
    }
    auto again = derp::parseRegion(derp::toWireJson(*region));
    fuzz::check(again.has_value(), "a written region reads");
    fuzz::check(*again == *region, "writing and reading keep the region");
    derp::keepCertificateChecks(*region);
    for (const auto& node : region->Nodes) fuzz::check(!node.InsecureForTests, "certificate checks kept");
    return 0;
  }

  auto list = derp::parseRelayList(text);
  if (!list) return 0;
  auto again = derp::parseRelayList(derp::toWireJson(*list));
  fuzz::check(again.has_value(), "a written relay list reads");
  fuzz::check(again->Regions == list->Regions, "writing and reading keep the relay list");
  derp::keepCertificateChecks(*list);
  for (const auto& [id, region] : list->Regions) {
    auto found = tunnel::findRegion(*list, region);
    if (!found) continue;
    bool shared = false;
    for (const auto& a : found->Nodes) {
      for (const auto& b : region.Nodes) shared |= !a.HostName.empty() && a.HostName == b.HostName;
    }
    fuzz::check(shared, "a region found again shares a host name");
  }
  return 0;
}
