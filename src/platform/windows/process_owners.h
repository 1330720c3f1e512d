#pragma once
// The processes behind Windows' table of listening sockets: their program names and the
// accounts they run under. A standard user may not read the token of a LocalSystem service,
// so for those the service manager says who runs them.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/tcp_listeners.h"

namespace velon::platform {

// The account in the process's token; empty when this process may not read it.
std::string processAccount(std::uint32_t pid);

// The processes of running services that the service manager starts as LocalSystem. Any user
// may ask the manager which process runs a service and under which account; only
// administrators can make or change a service.
std::set<std::uint32_t> localSystemServiceProcesses();

// Program file names by process, from a snapshot that needs no access to the processes.
std::map<std::uint32_t, std::string> programNames();

// What fillOwners asks of the system; tests give their own.
struct ProcessFacts {
  std::function<std::string(std::uint32_t pid)> account = processAccount;
  std::function<std::set<std::uint32_t>()> localSystemServices = localSystemServiceProcesses;
  std::function<std::map<std::uint32_t, std::string>()> programs = programNames;
};

// Fills in the account (and with FindProcesses::Yes the program) of each socket whose process
// the table named. Process 0 owns no socket: there the system (or Wine, for every socket) did
// not say, and the socket stays without an owner.
void fillOwners(std::vector<ListeningSocket>& sockets, FindProcesses find, const ProcessFacts& facts = {});

}  // namespace velon::platform
