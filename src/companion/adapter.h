#pragma once
// Describing this computer for scan answers, and recognising its own hardware addresses.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/lan_protocol.h"
#include "platform/interfaces.h"
#include "platform/ip_address.h"

namespace velon::companion {

// A documentation-only address (RFC 5737): "connecting" a UDP socket to it asks the system
// which local address it would use for the outside world. Nothing is sent.
inline constexpr platform::Endpoint4 kOutboundProbe{{192, 0, 2, 1}, 9};

struct AdapterSource {
  std::function<Result<std::vector<platform::NetInterface>>()> listInterfaces = platform::listInterfaces;
  std::function<std::string()> hostName = platform::hostName;
  platform::Endpoint4 outboundProbe = kOutboundProbe;
};

// The local address the system picks to reach probe; none when it has no route there.
std::optional<platform::Ipv4> outboundAddress(const platform::Endpoint4& probe = kOutboundProbe);

// Among interfaces that are up, not loopback and have a hardware address, every IPv4 address
// is a candidate; the one equal to preferred wins, else the first. Fails with "no network
// adapter has an IPv4 address".
Result<Adapter> chooseAdapter(const std::vector<platform::NetInterface>& interfaces,
                              const std::string& hostName,
                              const std::optional<platform::Ipv4>& preferred);

Result<Adapter> DefaultAdapter(const AdapterSource& source = {});

// Whether one of this computer's interfaces (in any state) has the hardware address mac, with
// "-" or ":" separators in any letter case.
bool isThisComputer(std::string_view mac, const AdapterSource& source = {});

}  // namespace velon::companion
