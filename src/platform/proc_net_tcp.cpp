#include "platform/proc_net_tcp.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

namespace velon::platform {

namespace {

// Columns: sl, local address, remote address, st, tx:rx queues, timer, retransmits, uid,
// timeout, inode.
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kRemoteColumn = 2;
constexpr std::size_t kStateColumn = 3;
constexpr std::size_t kUidColumn = 7;
constexpr std::size_t kInodeColumn = 9;
constexpr std::size_t kColumns = 10;

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it cannot use, so the end check refuses
  // trailing text such as "80x". Overflow arrives through ec: "1F90" fits a 16-bit port as 8080,
  // "1FFFF" does not.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The first kColumns white-space separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // Runs of blanks count as one separator. A short line gives fewer fields, so the caller must
  // check the size before indexing.
  while (out.size() < kColumns) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

// Each group of eight hexadecimal digits is one 32-bit word of the address as it lies in
// memory, printed as a number of this computer's byte order.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseAddress(std::string_view hex) {
  if (hex.size() != N * 2) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t word = 0; word < N / 4; ++word) {
    auto value = parseNumber<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    // On a little-endian machine "0100007F" parses to 0x0100007F, and copying it out gives the
    // bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return bytes;
}

std::optional<IpAddress> parseAddressOf(std::string_view hex, ProcTcpFamily family) {
  if (family == ProcTcpFamily::Ipv4) {
    if (auto v4 = parseAddress<4>(hex)) return IpAddress(*v4);
    return std::nullopt;
  }
  if (auto v6 = parseAddress<16>(hex)) return IpAddress(*v6);
  return std::nullopt;
}

// "ADDRESS:PORT" with both in hexadecimal.
std::optional<std::pair<IpAddress, std::uint16_t>> parseEndpoint(std::string_view text, ProcTcpFamily family) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parseAddressOf(text.substr(0, colon), family);
  auto port = parseNumber<std::uint16_t>(text.substr(colon + 1), 16);
  if (!address || !port) return std::nullopt;
  return std::pair{*address, *port};
}

std::optional<ProcSocketRow> parseRow(std::string_view line, ProcTcpFamily family) {
  std::vector<std::string_view> f = fields(line);
  if (f.size() < kColumns) return std::nullopt;
  auto local = parseEndpoint(f[kLocalColumn], family);
  auto remote = parseEndpoint(f[kRemoteColumn], family);
  auto state = parseNumber<std::uint8_t>(f[kStateColumn], 16);
  auto uid = parseNumber<std::uint32_t>(f[kUidColumn], 10);
  auto inode = parseNumber<std::uint64_t>(f[kInodeColumn], 10);
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  return ProcSocketRow{local->first, local->second, remote->first, remote->second, *state, *uid, *inode};
}

}  // namespace

std::vector<ProcSocketRow> parseProcSocketRows(std::string_view table, ProcTcpFamily family) {
  std::vector<ProcSocketRow> out;
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (auto row = parseRow(line, family)) out.push_back(*row);
  }
  return out;
}

std::vector<ProcTcpListener> parseProcTcpListeners(std::string_view table, ProcTcpFamily family,
                                                   std::uint16_t port) {
  std::vector<ProcTcpListener> out;
  for (const ProcSocketRow& row : parseProcSocketRows(table, family)) {
    if (row.state == kProcTcpListen && row.localPort == port && row.inode != 0) {
      out.push_back({row.localAddress, row.localPort, row.uid, row.inode});
    }
  }
  return out;
}

}  // namespace velon::platform
