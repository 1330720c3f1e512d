#pragma once
// The systemd unit of the relay, for `velon-relay service install` and the Debian package: the
// relay runs as a user of its own, with no capability at all unless its port is below 1024
// (then only the one to bind it), in a sandbox that leaves it its sockets and its certificate
// files, and within memory and task limits that follow from its own caps.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velon::relay {

inline constexpr const char* kServiceName = "velon-relay";
inline constexpr const char* kServiceUser = "velon-relay";
inline constexpr const char* kDefaultUnitFile = "/etc/systemd/system/velon-relay.service";

// What one client may cost beyond its share of the queue budget: its session, TLS state and
// read state in the relay (16 KiB or less idle) and its socket's buffers in the kernel, which
// the unit's memory limit counts too. Generous on purpose: a relay within its own caps must
// never meet the limit.
inline constexpr std::uint64_t kUnitMemoryPerClient = 64 * 1024;
// The program itself: code, libraries, TLS contexts, thread stacks in use, allocator slack.
inline constexpr std::uint64_t kUnitMemoryMargin = 64ull << 20;
// Threads beyond the serving ones (the main thread, helpers a library starts, a restart's
// overlap).
inline constexpr std::uint64_t kUnitTasksMargin = 16;

// The caps of the relay that its memory and threads follow from.
struct RelayCaps {
  std::uint64_t maxClients = 0;
  std::uint64_t memoryBudgetBytes = 0;  // all send queues together
  std::uint64_t threads = 0;            // serving threads
};

struct UnitLimits {
  std::uint64_t memoryMaxBytes = 0;
  std::uint64_t tasksMax = 0;
};

UnitLimits unitLimitsFor(const RelayCaps& caps);

struct UnitOptions {
  std::string program;            // absolute path of velon-relay
  std::vector<std::string> args;  // the run command's arguments
  // The port it listens on; none when an options file decides at each start (it may then be
  // below 1024).
  std::optional<int> port = 443;
  // None in the package's unit: its generator sets them from the options file at every boot
  // and daemon-reload.
  std::optional<UnitLimits> limits;
};

std::string unitText(const UnitOptions& options);

// The drop-in that sets the limits alone (the package's generator writes it from the options
// file).
std::string limitsDropInText(const UnitLimits& limits);

// One word of an ExecStart line, quoted as systemd reads it ("%" and "$" doubled).
std::string quoteUnitWord(const std::string& word);

}  // namespace velon::relay
