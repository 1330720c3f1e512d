/*
 * Lists the network adapters with their addresses and masks, and reads the computer's DNS host
 * name. One system call fills a buffer with linked adapter records; each record becomes a
 * NetInterface, and maskOf turns the prefix length of each address into a mask. The records point
 * into the buffer, so it has to outlive the walk.
 */
#include "platform/interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/file.h"
#include "platform/sockaddr_address.h"

namespace velon::platform {

namespace {

IpAddress maskOf(const IpAddress& address, unsigned prefix) {
  std::size_t size = std::holds_alternative<Ipv4>(address) ? 4 : 16;
  std::uint8_t bytes[16] = {};
  for (std::size_t i = 0; i < size; ++i) {
    // How many of this byte's bits the prefix covers, 0 to 8. For an IPv4 prefix of 20 the bytes
    // get 8, 8, 4 and 0 bits, which gives 255.255.240.0.
    unsigned bits = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
    bytes[i] = static_cast<std::uint8_t>(bits == 0 ? 0 : (0xff << (8 - bits)) & 0xff);
  }
  if (size == 4) return IpAddress{Ipv4{bytes[0], bytes[1], bytes[2], bytes[3]}};
  Ipv6 v6;
  std::memcpy(v6.data(), bytes, 16);
  return IpAddress{v6};
}

// Interface kinds that carry broadcasts, as the link layer decides.
bool supportsBroadcast(IFTYPE type) {
  switch (type) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
    case IF_TYPE_ATM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buffer;  // 8-byte aligned storage for the adapter records
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // A call that finds the buffer too small stores the needed size in size, and the next pass
    // allocates that. The extra element makes up for the rounding down of the division.
    buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<NetInterface> out;
  // No adapter data is an empty list, not an error.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(rc, "list network interfaces"));

  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    NetInterface ni;
    ni.name = a->AdapterName != nullptr ? a->AdapterName : "";
    if (a->FriendlyName != nullptr && a->FriendlyName[0] != 0) ni.name = narrow(a->FriendlyName);
    // IfIndex is 0 on an adapter without IPv4, which then goes by its IPv6 index.
    ni.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ni.broadcast = supportsBroadcast(a->IfType);
    if (a->PhysicalAddressLength > 0) {
      ni.hardwareAddress.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto address = addressFromSockaddr(u->Address.lpSockaddr);
      if (!address) continue;
      ni.addresses.push_back(InterfaceAddress{*address, maskOf(*address, u->OnLinkPrefixLength)});
    }
    out.push_back(std::move(ni));
  }
  return out;
}

std::string hostName() {
  wchar_t buffer[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer, &size)) return {};
  // On success size no longer counts the terminating null.
  return narrow(std::wstring_view(buffer, size));
}

}  // namespace velon::platform
