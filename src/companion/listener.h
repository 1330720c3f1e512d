#pragma once
// The companion listener on port 20388: scan answers over TCP and power command datagrams over
// UDP, each part switched on by the feature settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/thread_start.h"
#include "companion/adapter.h"
#include "companion/command.h"
#include "platform/connected_subnets.h"
#include "platform/port_holder.h"
#include "state/settings.h"

namespace velon::companion {

// A scan connection gets this long to send its request and read the answer.
inline constexpr std::chrono::milliseconds kScanDeadline{5000};
// A scan connection that has sent nothing is closed after this long. A phone sends its request
// with the connection's first segment; this leaves room for that segment to be lost and sent
// again twice over a slow Wi-Fi (retransmission after 200 ms to 1 s), while a host that opens
// connections only to hold them gets each for two seconds instead of five.
inline constexpr std::chrono::milliseconds kScanRequestDeadline{2000};
// Scan connections handled at once, each on a thread of its own, in total and from one address.
// A phone scans this computer with one connection at a time (a few when it retries); more from
// one address only use up threads, and refusing them leaves room for everyone else.
inline constexpr std::size_t kMaxScanConnections = 32;
inline constexpr std::size_t kMaxScanConnectionsPerSource = 4;
// Power commands running at once, in total and from one sender. Each runs a short system
// program; more at once would do nothing more, only hold threads.
inline constexpr std::size_t kMaxPowerCommands = 4;
inline constexpr std::size_t kMaxPowerCommandsPerSource = 2;

struct ServeOptions {
  std::uint16_t port = kPort;
  std::chrono::milliseconds scanDeadline = kScanDeadline;
  std::chrono::milliseconds scanRequestDeadline = kScanRequestDeadline;
  std::size_t maxScans = kMaxScanConnections;
  std::size_t maxScansPerSource = kMaxScanConnectionsPerSource;
  std::size_t maxPowerCommands = kMaxPowerCommands;
  std::size_t maxPowerCommandsPerSource = kMaxPowerCommandsPerSource;
  // Starts the threads of scans and power commands; the system's when empty.
  ThreadStarter startThread;
  // Runs an accepted power command; run(command) when empty.
  std::function<Status(Command)> runPower;
  AdapterSource adapters;
  // Called once the enabled listeners are open (before any request is handled); a part whose
  // port another program holds is not waited for.
  std::function<void()> onListening;
  // A part whose port another program holds is taken once it is free: the waits between tries,
  // and who holds the port (empty: the system's table).
  platform::PortRetry portRetry;
  platform::ListenerLookup holders;
};

// Runs until ctx ends and then returns none; returns early only when it cannot listen, except
// for a port that a program of another account holds: that part is logged with the holder and
// taken as soon as the port is free (the other part runs meanwhile). A port held under this
// account or the system's is another bridge's, or the old app's (portError). A scan
// connection or power command beyond the caps above, or one for which no thread can be
// started, is refused (the connection closed, the command not run) with a warning that is
// logged at a bounded rate.
Status Serve(const Context& ctx, const state::Settings& settings, const Logger& logger);
Status Serve(const Context& ctx, const state::Settings& settings, const Logger& logger,
             ServeOptions options);

// "port N is in use; quit the old Velon Companion app if it's still running" for a port another
// socket has (address in use; access denied on Windows, where ports are bound with exclusive
// use), "listen on port N: CAUSE" otherwise.
Error portError(std::uint16_t port, Error cause);

// Who may scan us or send us power commands: private, link-local and loopback senders, and
// senders on a subnet directly connected to one of this computer's interfaces.
bool acceptedSender(const platform::Ipv4& source, platform::ConnectedSubnets& subnets);

}  // namespace velon::companion
