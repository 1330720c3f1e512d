/*
 * Builds the interface list from getifaddrs, which reports an entry per address rather than per
 * interface. Entries with the same name are merged into one record: a packet-family entry supplies
 * the hardware address, the others address and mask pairs. Sorting comes last because the name map
 * holds positions in the list, which sorting would make wrong.
 */
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "platform/sockaddr_address.h"

namespace velon::platform {

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return fail(Error::lastSystemError("list network interfaces"));
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<NetInterface> out;
  // Positions are kept instead of references, since push_back may move the records.
  std::map<std::string, std::size_t> byName;
  auto entry = [&](const ifaddrs* ifa) -> NetInterface& {
    auto it = byName.find(ifa->ifa_name);
    if (it != byName.end()) return out[it->second];
    NetInterface ni;
    ni.name = ifa->ifa_name;
    ni.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
    ni.up = (ifa->ifa_flags & IFF_UP) != 0;
    ni.broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
    ni.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    byName.emplace(ni.name, out.size());
    out.push_back(std::move(ni));
    return out.back();
  };

  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    // The record is made before the address is looked at, so an interface without any address is
    // still listed.
    NetInterface& ni = entry(ifa);
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // sll_halen can name more bytes than sll_addr declares, as with InfiniBand's 20; the cap
      // keeps the reads inside the array.
      std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool allZero = std::all_of(ll->sll_addr, ll->sll_addr + n, [](unsigned char b) { return b == 0; });
      // Loopback and tunnel devices report an all-zero address: they have none.
      if (n > 0 && !allZero) ni.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + n);
      continue;
    }
    auto address = addressFromSockaddr(ifa->ifa_addr);
    auto mask = addressFromSockaddr(ifa->ifa_netmask);
    if (!address || !mask || address->index() != mask->index()) continue;
    ni.addresses.push_back(InterfaceAddress{*address, *mask});
  }
  // The kernel's own order is the interface index.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

std::string hostName() {
  char buffer[256] = {};
  // The last byte is withheld from gethostname and stays zero, so the text is terminated even if
  // the name was cut.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace velon::platform
