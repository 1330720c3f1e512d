#pragma once
// Name resolution restricted to IPv4, through the system resolver.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/ip_address.h"

namespace velon::platform {

// The IPv4 addresses of host in the resolver's order. Blocks as long as the resolver does.
Result<std::vector<IpAddress>> lookupIpv4(const std::string& host);

}  // namespace velon::platform
