#pragma once
// The subnets directly connected to this computer's interfaces. A LAN may be numbered from any
// address space (some offices use public addresses, some carriers' home routers shared space):
// a sender on one of these subnets is on this computer's own network whatever its range.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "platform/interfaces.h"
#include "platform/ip_address.h"

namespace velon::platform {

// The IPv4 subnets of the interfaces that are up, from their address/mask pairs; a mask of no
// bits (which would take in every address) counts as none.
std::vector<Ipv4Network> connectedSubnets(const std::vector<NetInterface>& interfaces);

// Whether address lies on one of the subnets connected to the interfaces.
bool onConnectedSubnet(const Ipv4& address, const std::vector<NetInterface>& interfaces);

// The same over this computer's interfaces as they are now. Senders come many times a second,
// so the interfaces are listed again at most once per refresh period; a failed listing counts
// as no subnets until the next one. Safe to use from several threads at once.
class ConnectedSubnets {
 public:
  using Lister = std::function<Result<std::vector<NetInterface>>()>;
  static constexpr std::chrono::seconds kDefaultRefresh{2};

  explicit ConnectedSubnets(Lister list = listInterfaces, std::chrono::milliseconds refresh = kDefaultRefresh);
  bool contains(const Ipv4& address);

 private:
  using Clock = std::chrono::steady_clock;
  const Lister list_;
  const std::chrono::milliseconds refresh_;
  std::mutex mu_;  // guards what follows; never held while listing
  Clock::time_point listedAt_;
  std::vector<Ipv4Network> subnets_;
};

}  // namespace velon::platform
