/*
 * Builds the region's description from the options, with one node for a relay alone or one for
 * each mesh entry in list order. Node names come from that order, so relays given the same list in
 * the same order name the nodes alike.
 */
#include "core/region.h"

#include <arpa/inet.h>

namespace velon::relay {

namespace {

// Nodes are named after the region and their place in it: 900a, 900b, … 900z, 900ba, …
std::string nodeName(int regionID, std::size_t index) {
  // Digits in base 26 with a as zero, last one first: index 26 gives a, then 1 gives b in front,
  // so "ba".
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + index % 26));
    index /= 26;
  } while (index > 0);
  return std::to_string(regionID) + letters;
}

bool isIpv4Literal(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

tunnelnet::derp::Region regionFor(const RegionOptions& options) {
  tunnelnet::derp::Region region;
  region.RegionID = options.regionID;
  region.RegionCode = options.regionCode;
  region.RegionName = options.regionName;
  auto addNode = [&](std::string host, std::string ipv4, int port) {
    tunnelnet::derp::Node node;
    node.Name = nodeName(options.regionID, region.Nodes.size());
    node.RegionID = options.regionID;
    node.HostName = std::move(host);
    node.IPv4 = std::move(ipv4);
    node.DERPPort = port == 443 ? 0 : port;
    node.InsecureForTests = options.insecureForTests;
    region.Nodes.push_back(std::move(node));
  };
  if (options.mesh.empty()) {
    addNode(options.hostName, options.ipv4, options.port);
    return region;
  }
  for (std::size_t i = 0; i < options.mesh.size(); ++i) {
    const MeshNode& node = options.mesh[i];
    // This relay's own entry takes its name, address and port from the options, not from the mesh
    // list.
    if (i == options.self) {
      addNode(options.hostName, options.ipv4, options.port);
    } else {
      // An IPv4 literal fills both the host name and the address; otherwise the address stays
      // empty.
      addNode(node.host, isIpv4Literal(node.host) ? node.host : std::string(), node.port);
    }
  }
  return region;
}

tunnelnet::derp::RelayList relayListFor(const RegionOptions& options) {
  tunnelnet::derp::RelayList list;
  list.Regions[options.regionID] = regionFor(options);
  return list;
}

}  // namespace velon::relay
