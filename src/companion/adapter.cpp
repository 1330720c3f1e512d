/*
 * Builds the description of this computer that answers a scan, and decides whether a hardware
 * address in a power command is ours. DefaultAdapter lists the interfaces, asks outboundAddress
 * which local address the system would route from, and lets chooseAdapter pick with that as the
 * preference. Addresses pass through normalizeMAC on both paths, so the form sent to a phone is
 * also the form compared later.
 */
#include "companion/adapter.h"

#include "platform/socket.h"

namespace velon::companion {

std::optional<platform::Ipv4> outboundAddress(const platform::Endpoint4& probe) {
  auto socket = platform::openSocket4(platform::SocketKind::Datagram);
  if (!socket) return std::nullopt;
  if (!platform::connectSocket(*socket, probe)) return std::nullopt;
  auto local = platform::localEndpoint(*socket);
  if (!local) return std::nullopt;
  return local->address;
}

namespace {

std::optional<platform::Ipv4> maskBytes(const platform::IpAddress& mask) {
  if (const auto* m4 = std::get_if<platform::Ipv4>(&mask)) return *m4;
  const auto& m6 = std::get<platform::Ipv6>(mask);
  return platform::Ipv4{m6[12], m6[13], m6[14], m6[15]};
}

}  // namespace

Result<Adapter> chooseAdapter(const std::vector<platform::NetInterface>& interfaces,
                              const std::string& hostName,
                              const std::optional<platform::Ipv4>& preferred) {
  std::optional<Adapter> first;
  for (const platform::NetInterface& ni : interfaces) {
    if (!ni.up || ni.loopback || ni.hardwareAddress.empty()) continue;
    for (const platform::InterfaceAddress& a : ni.addresses) {
      auto v4 = platform::toIpv4(a.address);
      auto mask = maskBytes(a.mask);
      if (!v4 || !mask) continue;
      Adapter candidate{hostName, normalizeMAC(platform::formatHardwareAddress(ni.hardwareAddress)), platform::formatIpv4(*v4),
                        platform::formatIpv4(*mask)};
      if (preferred && *v4 == *preferred) return candidate;
      // Only a fallback: the search goes on, as a later address may still equal preferred.
      if (!first) first = std::move(candidate);
    }
  }
  if (!first) return fail("no network adapter has an IPv4 address");
  return *first;
}

Result<Adapter> DefaultAdapter(const AdapterSource& source) {
  auto interfaces = VELON_TRY(source.listInterfaces());
  // Without a route, outboundAddress gives nothing and the first candidate is used.
  return chooseAdapter(interfaces, source.hostName(), outboundAddress(source.outboundProbe));
}

bool isThisComputer(std::string_view mac, const AdapterSource& source) {
  std::string wanted = normalizeMAC(mac);
  if (wanted.empty()) return false;
  auto interfaces = source.listInterfaces();
  // A failed listing counts as no match, so the caller drops the command.
  if (!interfaces) return false;
  for (const platform::NetInterface& ni : *interfaces) {
    if (normalizeMAC(platform::formatHardwareAddress(ni.hardwareAddress)) == wanted) return true;
  }
  return false;
}

}  // namespace velon::companion
