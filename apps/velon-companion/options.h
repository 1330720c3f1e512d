#pragma once

#include <cstdint>
#include <string>

namespace velon::cli {

// The global options, passed by value to the commands that take them.
struct options {
  std::string configDir;    // --config-dir; empty means the default state directory
  std::string name;         // --name, default $VELON_COMPANION_NAME
  bool debug = false;       // --debug
  std::int64_t regionID = 0;  // --region-id, default $VELON_COMPANION_REGION_ID (0 when not a number)
  std::string relayRegion;  // --relay-region, default $VELON_COMPANION_RELAY_REGION
};

}  // namespace velon::cli
