#include "platform/connected_subnets.h"

#include <algorithm>

namespace velon::platform {

std::vector<Ipv4Network> connectedSubnets(const std::vector<NetInterface>& interfaces) {
  std::vector<Ipv4Network> subnets;
  for (const NetInterface& nic : interfaces) {
    if (!nic.up) continue;
    for (const InterfaceAddress& a : nic.addresses) {
      auto address = toIpv4(a.address);
      auto mask = toIpv4(a.mask);
      if (!address || !mask || *mask == kAnyIpv4) continue;
      subnets.push_back({*address, *mask});
    }
  }
  return subnets;
}

bool onConnectedSubnet(const Ipv4& address, const std::vector<NetInterface>& interfaces) {
  return std::ranges::any_of(connectedSubnets(interfaces),
                             [&](const Ipv4Network& subnet) { return subnet.contains(address); });
}

ConnectedSubnets::ConnectedSubnets(Lister list, std::chrono::milliseconds refresh)
    : list_(list ? std::move(list) : Lister(listInterfaces)), refresh_(refresh) {
  // Listed at once, so that the first senders, however many come together, meet the subnets.
  auto interfaces = list_();
  if (interfaces) subnets_ = connectedSubnets(*interfaces);
  listedAt_ = Clock::now();
}

bool ConnectedSubnets::contains(const Ipv4& address) {
  auto now = Clock::now();
  bool stale = false;
  {
    std::lock_guard lock(mu_);
    stale = now - listedAt_ >= refresh_;
    // Whoever finds it stale lists; the others go on with what is there meanwhile.
    if (stale) listedAt_ = now;
  }
  if (stale) {
    auto interfaces = list_();
    std::vector<Ipv4Network> subnets = interfaces ? connectedSubnets(*interfaces) : std::vector<Ipv4Network>{};
    std::lock_guard lock(mu_);
    subnets_ = std::move(subnets);
  }
  std::lock_guard lock(mu_);
  return std::ranges::any_of(subnets_, [&](const Ipv4Network& subnet) { return subnet.contains(address); });
}

}  // namespace velon::platform
