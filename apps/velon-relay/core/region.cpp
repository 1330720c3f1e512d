/*
 * Describes this relay as a region with a single node, and wraps that region in a relay list under
 * its ID.
 */
#include "core/region.h"

namespace velon::relay {

tunnelnet::derp::Region regionFor(const RegionOptions& options) {
  tunnelnet::derp::Node node;
  // Region 900 gets the node name "900a".
  node.Name = std::to_string(options.regionID) + "a";
  node.RegionID = options.regionID;
  node.HostName = options.hostName;
  node.IPv4 = options.ipv4;
  // In a DERP node a port of 0 means the default, 443; another port, such as 8443, is written as
  // it is.
  node.DERPPort = options.port == 443 ? 0 : options.port;
  node.InsecureForTests = options.insecureForTests;
  tunnelnet::derp::Region region;
  region.RegionID = options.regionID;
  region.RegionCode = options.regionCode;
  region.RegionName = options.regionName;
  region.Nodes.push_back(std::move(node));
  return region;
}

tunnelnet::derp::RelayList relayListFor(const RegionOptions& options) {
  tunnelnet::derp::RelayList list;
  list.Regions[options.regionID] = regionFor(options);
  return list;
}

}  // namespace velon::relay
