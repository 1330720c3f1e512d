#pragma once
// The companion listener on port 20388: scan answers over TCP and power command datagrams over
// UDP, each part switched on by the feature settings.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "companion/adapter.h"
#include "companion/command.h"
#include "state/settings.h"

namespace velon::companion {

// A scan connection gets this long to send its request and read the answer.
inline constexpr std::chrono::milliseconds kScanDeadline{5000};

struct ServeOptions {
  std::uint16_t port = kPort;
  std::chrono::milliseconds scanDeadline = kScanDeadline;
  // Runs an accepted power command; run(command) when empty.
  std::function<Status(Command)> runPower;
  AdapterSource adapters;
  // Called once the enabled listeners are open (before any request is handled).
  std::function<void()> onListening;
};

// Runs until ctx ends and then returns none; returns early only when it cannot listen.
Status Serve(const Context& ctx, const state::Settings& settings, const Logger& logger);
Status Serve(const Context& ctx, const state::Settings& settings, const Logger& logger,
             ServeOptions options);

// "port N is in use; quit the old Velon Companion app if it's still running" for "address in
// use", "listen on port N: CAUSE" otherwise.
Error portError(std::uint16_t port, Error cause);

// Who may scan us or send us power commands: private, link-local and loopback senders only.
bool acceptedSender(const platform::Ipv4& source);

}  // namespace velon::companion
