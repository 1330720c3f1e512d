#pragma once
// The relay list this relay serves and the region file it prints: one region with this relay
// as its node, or with every relay of its region in the region's order.

#include <cstdint>
#include <string>
#include <vector>

#include "core/mesh.h"

#include "tunnelnet/derp/derpmap.h"

namespace velon::relay {

struct RegionOptions {
  std::string hostName;  // the name clients connect to and check the certificate against
  std::string ipv4;      // optional: the address to connect to instead of resolving hostName
  int regionID = 900;
  std::string regionCode = "own";
  std::string regionName = "Own relay";
  int port = 443;          // the port clients connect to (the proxy's, behind one)
  bool insecureForTests = false;
  // The region's relays (--mesh-with), this one among them at `self`; empty: this relay alone.
  std::vector<MeshNode> mesh;
  std::size_t self = 0;
};

tunnelnet::derp::Region regionFor(const RegionOptions& options);
tunnelnet::derp::RelayList relayListFor(const RegionOptions& options);

}  // namespace velon::relay
