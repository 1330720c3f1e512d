#include "platform/tcp_listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include "base/file.h"
#include "platform/proc_net_tcp.h"
#include "platform/process_age.h"

namespace velon::platform {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// readlink adds no terminator, so its count sets the length. Failure gives an empty string.
std::string readLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The whole name must be a number: "123" passes, "self" and "12a" do not. Zero is refused because
// pid 0 marks a socket without a known process.
bool isProcessId(const char* name, std::uint32_t& pid) {
  std::string_view text(name);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid != 0;
}

// The program's file name: from the executable's link, which the process cannot rename, else
// from the name it gives itself.
std::string programName(const std::string& processDir) {
  std::string exe = readLink(processDir + "/exe");
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole text.
  if (!exe.empty()) return exe.substr(exe.rfind('/') + 1);
  auto comm = readFile(processDir + "/comm");
  if (!comm) return {};
  std::string name = std::move(*comm);
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

// Finds the processes that hold the sockets with these inodes through their open descriptors,
// and names the oldest of each socket's (see process_age.h). Only the processes this one may
// look into are found (its own user's, or all for root).
void nameProcesses(std::vector<ListeningSocket>& sockets, const std::vector<std::uint64_t>& inodes) {
  std::map<std::string, std::size_t> wanted;  // "socket:[inode]" -> index
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (inodes[i] != 0) wanted.emplace("socket:[" + std::to_string(inodes[i]) + "]", i);
  }
  if (wanted.empty()) return;
  std::vector<std::vector<ProcessAge>> holders(sockets.size());
  UniqueDir proc(opendir("/proc"));
  if (!proc) return;
  while (dirent* entry = readdir(proc.get())) {
    std::uint32_t pid = 0;
    if (!isProcessId(entry->d_name, pid)) continue;
    std::string processDir = std::string("/proc/") + entry->d_name;
    UniqueDir fds(opendir((processDir + "/fd").c_str()));
    if (!fds) continue;
    std::optional<ProcessAge> age;
    while (dirent* fd = readdir(fds.get())) {
      auto found = wanted.find(readLink(processDir + "/fd/" + fd->d_name));
      if (found == wanted.end()) continue;
      if (!age) {
        auto stat = readFile(processDir + "/stat");
        age = stat ? parseProcStat(pid, *stat) : std::nullopt;
        // A process that has just ended: nothing left to name.
        if (!age) break;
      }
      auto& list = holders[found->second];
      if (list.empty() || list.back().pid != pid) list.push_back(*age);
    }
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto oldest = oldestHolder(holders[i]);
    if (!oldest) continue;
    sockets[i].pid = holders[i][*oldest].pid;
    sockets[i].program = programName("/proc/" + std::to_string(sockets[i].pid));
  }
}

struct Table {
  const char* path;
  ProcTcpFamily family;
};

// The rows of both families' tables of one transport ("tcp" or "udp").
Result<std::vector<ProcSocketRow>> readTables(std::string_view transport) {
  std::vector<ProcSocketRow> rows;
  const std::string v4 = "/proc/net/" + std::string(transport);
  const std::string v6 = v4 + "6";
  for (Table table : {Table{v4.c_str(), ProcTcpFamily::Ipv4}, Table{v6.c_str(), ProcTcpFamily::Ipv6}}) {
    auto text = readFile(table.path);
    if (!text) {
      // A system without IPv6 has no table for it.
      if (table.family == ProcTcpFamily::Ipv6 && isNotExist(text.error())) continue;
      return wrap(text.error(), "read the system's " + std::string(transport == "tcp" ? "TCP" : "UDP") + " sockets");
    }
    auto parsed = parseProcSocketRows(*text, table.family);
    rows.insert(rows.end(), parsed.begin(), parsed.end());
  }
  return rows;
}

Result<std::vector<ListeningSocket>> socketsInState(std::string_view transport, std::uint8_t state,
                                                    std::uint16_t port, FindProcesses find) {
  std::vector<ListeningSocket> sockets;
  std::vector<std::uint64_t> inodes;
  for (const ProcSocketRow& row : VELON_TRY(readTables(transport))) {
    if (row.state != state || row.localPort != port) continue;
    sockets.push_back({row.localAddress, row.localPort, Account{std::to_string(row.uid)}, 0, {}});
    inodes.push_back(row.inode);
  }
  if (find == FindProcesses::Yes && !sockets.empty()) nameProcesses(sockets, inodes);
  return sockets;
}

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::uint16_t port, FindProcesses find) {
  return socketsInState("tcp", kProcTcpListen, port, find);
}

Result<std::vector<ListeningSocket>> boundUdpSockets(std::uint16_t port, FindProcesses find) {
  return socketsInState("udp", kProcUdpUnconnected, port, find);
}

Result<std::optional<ListeningSocket>> connectionPeer(const TcpEndpoint& client, const TcpEndpoint& server,
                                                      FindProcesses find) {
  for (const ProcSocketRow& row : VELON_TRY(readTables("tcp"))) {
    // A socket in TIME_WAIT is no program's any more (the table shows root for it).
    if (row.state == kProcTcpListen || row.state == kProcTcpTimeWait) continue;
    if (!isEndpoint(row.localAddress, row.localPort, server)) continue;
    if (!isEndpoint(row.remoteAddress, row.remotePort, client)) continue;
    std::vector<ListeningSocket> found{{row.localAddress, row.localPort, Account{std::to_string(row.uid)}, 0, {}}};
    if (find == FindProcesses::Yes) nameProcesses(found, {row.inode});
    return std::optional(found.front());
  }
  return std::optional<ListeningSocket>();
}

Account systemAccount() { return Account{"0"}; }

// The effective user id, in the same decimal form as the owners taken from the tables.
Result<Account> currentAccount() { return Account{std::to_string(::geteuid())}; }

}  // namespace velon::platform
