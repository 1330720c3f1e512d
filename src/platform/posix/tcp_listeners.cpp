/*
 * Lists listening TCP sockets from the kernel's text tables and, on request, finds the processes
 * that hold them. The tables give a socket's owner and inode but no process, so the inode is
 * matched against the "socket:[inode]" links in the descriptor directories under /proc. The
 * sockets and their inodes travel in two parallel vectors: index i means the same socket in both,
 * so they must grow and be reordered together.
 */
#include "platform/tcp_listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/file.h"
#include "platform/proc_net_tcp.h"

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

// Finds the processes that hold the sockets with these inodes through their open descriptors.
// Only the processes this one may look into are found (its own user's, or all for root).
void nameProcesses(std::vector<ListeningSocket>& sockets, const std::vector<std::uint64_t>& inodes) {
  UniqueDir proc(opendir("/proc"));
  if (!proc) return;
  // Counts the sockets still without a process, so the scan can stop at the last match.
  std::size_t unnamed = sockets.size();
  while (dirent* entry = readdir(proc.get())) {
    std::uint32_t pid = 0;
    if (!isProcessId(entry->d_name, pid)) continue;
    std::string processDir = std::string("/proc/") + entry->d_name;
    UniqueDir fds(opendir((processDir + "/fd").c_str()));
    // The process may have ended since it was listed, or may be closed to this user; the scan goes
    // on without it.
    if (!fds) continue;
    while (dirent* fd = readdir(fds.get())) {
      std::string target = readLink(processDir + "/fd/" + fd->d_name);
      if (!target.starts_with("socket:[")) continue;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        // The first process found keeps the socket, even if others share it through inherited
        // descriptors.
        if (sockets[i].pid != 0 || target != "socket:[" + std::to_string(inodes[i]) + "]") continue;
        sockets[i].pid = pid;
        sockets[i].program = programName(processDir);
        if (--unnamed == 0) return;
      }
    }
  }
}

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::uint16_t port, FindProcesses find) {
  struct Table {
    const char* path;
    ProcTcpFamily family;
  };
  std::vector<ListeningSocket> sockets;
  std::vector<std::uint64_t> inodes;
  for (Table table : {Table{"/proc/net/tcp", ProcTcpFamily::Ipv4}, Table{"/proc/net/tcp6", ProcTcpFamily::Ipv6}}) {
    auto text = readFile(table.path);
    if (!text) {
      // A system without IPv6 has no table for it.
      if (table.family == ProcTcpFamily::Ipv6 && isNotExist(text.error())) continue;
      return wrap(text.error(), "read the system's TCP sockets");
    }
    for (const ProcTcpListener& listener : parseProcTcpListeners(*text, table.family, port)) {
      sockets.push_back({listener.address, listener.port, Account{std::to_string(listener.uid)}, 0, {}});
      inodes.push_back(listener.inode);
    }
  }
  // Walking every process's descriptors is costly, so it is done only on request and when there is
  // a socket to match.
  if (find == FindProcesses::Yes && !sockets.empty()) nameProcesses(sockets, inodes);
  return sockets;
}

Account systemAccount() { return Account{"0"}; }

// The effective user id, in the same decimal form as the owners taken from the tables.
Result<Account> currentAccount() { return Account{std::to_string(::geteuid())}; }

}  // namespace velon::platform
