#pragma once
// Carries out the phone's LAN actions: wake a device with a magic packet, probe whether it
// answers, pass a power command to a companion listener. Keeps no state between calls; several
// calls may run at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "executor/probe.h"
#include "platform/echo.h"
#include "platform/interfaces.h"
#include "platform/ip_address.h"
#include "platform/process.h"
#include "protocol/command.h"

namespace velon::executor {

inline constexpr std::uint16_t kWakePort = 9;
inline constexpr std::chrono::milliseconds kLookupLimit{2000};
// Name lookups that may still run on their threads, abandoned ones included; beyond this a
// lookup fails at once.
inline constexpr int kMaxLookupsRunning = 16;
inline constexpr std::chrono::milliseconds kWriteDeadline{5000};
inline constexpr int kProbeCount = 10;
inline constexpr std::chrono::milliseconds kProbeInterval{1000};
inline constexpr std::chrono::milliseconds kProbeLimit{10000};
inline constexpr std::chrono::milliseconds kSystemPingDeadline{12000};

// Host name to IPv4 addresses in the resolver's order.
using LookupHook = std::function<Result<std::vector<platform::IpAddress>>(const std::string& host)>;

struct ExecutorOptions {
  std::chrono::milliseconds lookupLimit = kLookupLimit;
  std::chrono::milliseconds writeDeadline = kWriteDeadline;
  ProbeLimits probe{kProbeCount, kProbeInterval, kProbeLimit};
  std::chrono::milliseconds systemPingDeadline = kSystemPingDeadline;

  LookupHook lookup;  // the system resolver when empty
  std::function<Result<std::vector<platform::NetInterface>>()> listInterfaces;
  std::function<Result<std::unique_ptr<platform::EchoSocket>>(const platform::Ipv4&)> openEcho;
  std::function<Result<platform::ProcessResult>(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds deadline)>
      runProgram;
};

// What an action found: `awake` for status; `responseTimeMs` when an echo reply was timed.
struct Outcome {
  std::optional<bool> awake;
  std::optional<std::int64_t> responseTimeMs;
};

class Executor {
 public:
  Executor();
  explicit Executor(ExecutorOptions options);

  // Dispatches on the exact action text: "wake", "status" or "companion".
  Result<Outcome> Execute(const protocol::Command& command) const;

 private:
  Status sendWake(const protocol::Target& target) const;
  Result<Outcome> probeStatus(const protocol::Target& target) const;
  Result<bool> systemPing(const platform::Ipv4& address) const;
  Status sendCompanion(const protocol::Target& target) const;
  Result<std::pair<std::string, platform::Endpoint4>> companionMessage(const protocol::Target& target) const;
  std::optional<platform::Ipv4> localAddress(const std::string& text) const;
  std::vector<platform::Ipv4Network> localNetworks() const;
  Status sendBroadcastUDP(std::span<const std::uint8_t> payload,
                          const std::vector<platform::Endpoint4>& destinations) const;

  ExecutorOptions options_;
};

}  // namespace velon::executor
