/*
 * Lists the sockets that listen on one TCP port, IPv4 first, then IPv6. listenerTable fetches the
 * whole table of a family, addListeners keeps the rows with the wanted port, and fillOwners then
 * adds the account and, if asked, the program from each row's process id.
 */
#include "platform/tcp_listeners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "base/os_handles.h"
#include "platform/windows/process_owners.h"

namespace velon::platform {

namespace {

// The system's table of listening sockets of one family (AF_INET or AF_INET6), whole.
Result<std::vector<std::uint8_t>> listenerTable(ULONG family) {
  std::vector<std::uint8_t> table;
  DWORD size = 0;
  // The table may grow between the call that sizes it and the call that fills it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first pass has no buffer and only learns the size; each pass that falls short updates
    // size for the next.
    table.resize(size);
    DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) return fail(Error::fromWin32(result, "read the system's TCP sockets"));
  }
  return fail(Error::fromWin32(ERROR_INSUFFICIENT_BUFFER, "read the system's TCP sockets"));
}

// The low 16 bits hold the port in network order: port 80 arrives as 0x5000, and ntohs gives
// 0x0050.
std::uint16_t portOf(DWORD networkOrderPort) { return ntohs(static_cast<u_short>(networkOrderPort)); }

Status addListeners(ULONG family, std::uint16_t port, std::vector<ListeningSocket>& out) {
  auto bytes = VELON_TRY(listenerTable(family));
  if (family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (portOf(row.dwLocalPort) != port) continue;
      Ipv4 address;
      // The table already holds the address in network order, so its bytes are copied unswapped.
      std::memcpy(address.data(), &row.dwLocalAddr, 4);
      out.push_back({address, port, {}, row.dwOwningPid, {}});
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (portOf(row.dwLocalPort) != port) continue;
      Ipv6 address;
      std::memcpy(address.data(), row.ucLocalAddr, 16);
      out.push_back({address, port, {}, row.dwOwningPid, {}});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::uint16_t port, FindProcesses find) {
  std::vector<ListeningSocket> sockets;
  // An error in either family fails the whole call, so a caller never takes half a list for a
  // complete one.
  VELON_TRY(addListeners(AF_INET, port, sockets));
  VELON_TRY(addListeners(AF_INET6, port, sockets));
  fillOwners(sockets, find);
  return sockets;
}

}  // namespace velon::platform
