#pragma once
// The relay list this relay serves and the region file it prints: one region with this relay
// as its node.

#include <cstdint>
#include <string>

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
};

tunnelnet::derp::Region regionFor(const RegionOptions& options);
tunnelnet::derp::RelayList relayListFor(const RegionOptions& options);

}  // namespace velon::relay
