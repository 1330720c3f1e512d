/*
 * Finds the sockets on a port, or one end of a TCP connection, together with the processes that
 * own them. Each query fetches the system's table for IPv4 and, where needed, IPv6 as raw bytes,
 * picks the matching rows, and turns them into ListeningSocket values that hold just address, port
 * and process id. fillOwners then adds what is known of those processes, so it runs last and only
 * on the rows that matched. A table that cannot be read fails the whole query.
 */
#include "platform/tcp_listeners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/os_handles.h"
#include "platform/windows/process_owners.h"
#include "platform/windows/system_table.h"

namespace velon::platform {

namespace {

// The kind chooses both the rows and their layout: callers must read the bytes as the OWNER_PID
// table of the same family. The lambda may hold references because systemTable calls it only
// before returning.
Result<std::vector<std::uint8_t>> tcpTable(ULONG family, TCP_TABLE_CLASS kind) {
  return systemTable(
      [&](void* data, DWORD* size) { return GetExtendedTcpTable(data, size, FALSE, family, kind, 0); },
      "read the system's TCP sockets");
}

// UDP has no listening state, so the table holds bound sockets and needs no choice of kind.
Result<std::vector<std::uint8_t>> udpTable(ULONG family) {
  return systemTable(
      [&](void* data, DWORD* size) { return GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0); },
      "read the system's UDP sockets");
}

// The port sits in the low 16 bits in network order. Port 443 is 0x01BB, which a little-endian
// read gives as 0xBB01; ntohs swaps it back.
std::uint16_t portOf(DWORD networkOrderPort) { return ntohs(static_cast<u_short>(networkOrderPort)); }

IpAddress ipv4Of(DWORD networkOrderAddress) {
  Ipv4 address;
  std::memcpy(address.data(), &networkOrderAddress, 4);
  return address;
}

IpAddress ipv6Of(const UCHAR* bytes) {
  Ipv6 address;
  std::memcpy(address.data(), bytes, 16);
  return address;
}

// The rows of the table on port, as sockets with their owning process (accounts not yet read).
template <typename Table, typename AddressOf>
void addRows(const std::vector<std::uint8_t>& bytes, std::uint16_t port, AddressOf addressOf,
             std::vector<ListeningSocket>& out) {
  // The buffer is usually longer than the table, since systemTable asks for spare room. Only
  // dwNumEntries tells where the rows end, never the size of the vector.
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (portOf(row.dwLocalPort) != port) continue;
    out.push_back({addressOf(row), port, {}, row.dwOwningPid, {}});
  }
}

// The row of one family's table for the connection from client to server, with its process.
template <typename Table, typename LocalOf, typename RemoteOf>
std::optional<ListeningSocket> findConnection(const std::vector<std::uint8_t>& bytes, const TcpEndpoint& client,
                                              const TcpEndpoint& server, LocalOf localOf, RemoteOf remoteOf) {
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    // A closed connection waiting out TIME_WAIT belongs to no program any more.
    if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
    // A connection within this machine has two rows, one for each end. Asking for the server as
    // the local side picks the server's end, and so the process that holds that end; swapped
    // arguments would name the client's process.
    if (isEndpoint(localOf(row), portOf(row.dwLocalPort), server) &&
        isEndpoint(remoteOf(row), portOf(row.dwRemotePort), client)) {
      return ListeningSocket{localOf(row), portOf(row.dwLocalPort), {}, row.dwOwningPid, {}};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::uint16_t port, FindProcesses find) {
  std::vector<ListeningSocket> sockets;
  addRows<MIB_TCPTABLE_OWNER_PID>(VELON_TRY(tcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER)), port,
                                  [](const MIB_TCPROW_OWNER_PID& row) { return ipv4Of(row.dwLocalAddr); }, sockets);
  // Both families go into one list, so a program listening on IPv4 and IPv6 appears once for each
  // socket.
  addRows<MIB_TCP6TABLE_OWNER_PID>(VELON_TRY(tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER)), port,
                                   [](const MIB_TCP6ROW_OWNER_PID& row) { return ipv6Of(row.ucLocalAddr); }, sockets);
  fillOwners(sockets, find);
  return sockets;
}

Result<std::vector<ListeningSocket>> boundUdpSockets(std::uint16_t port, FindProcesses find) {
  std::vector<ListeningSocket> sockets;
  addRows<MIB_UDPTABLE_OWNER_PID>(VELON_TRY(udpTable(AF_INET)), port,
                                  [](const MIB_UDPROW_OWNER_PID& row) { return ipv4Of(row.dwLocalAddr); }, sockets);
  addRows<MIB_UDP6TABLE_OWNER_PID>(VELON_TRY(udpTable(AF_INET6)), port,
                                   [](const MIB_UDP6ROW_OWNER_PID& row) { return ipv6Of(row.ucLocalAddr); }, sockets);
  fillOwners(sockets, find);
  return sockets;
}

Result<std::optional<ListeningSocket>> connectionPeer(const TcpEndpoint& client, const TcpEndpoint& server,
                                                      FindProcesses find) {
  auto found = findConnection<MIB_TCPTABLE_OWNER_PID>(
      VELON_TRY(tcpTable(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS)), client, server,
      [](const MIB_TCPROW_OWNER_PID& row) { return ipv4Of(row.dwLocalAddr); },
      [](const MIB_TCPROW_OWNER_PID& row) { return ipv4Of(row.dwRemoteAddr); });
  // The IPv6 table is fetched only when the IPv4 one has no match.
  if (!found) {
    found = findConnection<MIB_TCP6TABLE_OWNER_PID>(
        VELON_TRY(tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS)), client, server,
        [](const MIB_TCP6ROW_OWNER_PID& row) { return ipv6Of(row.ucLocalAddr); },
        [](const MIB_TCP6ROW_OWNER_PID& row) { return ipv6Of(row.ucRemoteAddr); });
  }
  // No matching row is a success with an empty optional; an error means that a table could not be
  // read.
  if (!found) return std::optional<ListeningSocket>();
  // fillOwners works on a list, so the single socket goes in and out through a vector of one.
  std::vector<ListeningSocket> owned{*found};
  fillOwners(owned, find);
  return std::optional(owned.front());
}

}  // namespace velon::platform
