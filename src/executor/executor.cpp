/*
 * Carries out one LAN action per Execute call. Wake and companion build a payload, work out its
 * destinations and send it through sendBroadcastUDP; status tries an ICMP echo probe first and the
 * system's ping program second. Host names go through lookupWithLimit, so a hanging resolver
 * delays an action only up to the limit. Lookups, interface listing, echo sockets and program runs
 * go through hooks that are filled in at construction. The count of running lookups is shared by
 * all executors and is atomic.
 */
#include "executor/executor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/quote.h"
#include "base/thread_start.h"
#include "executor/companion_message.h"
#include "executor/lan_address.h"
#include "executor/magic_packet.h"
#include "platform/resolve.h"
#include "platform/socket.h"
#include "platform/system_ping.h"

namespace velon::executor {

namespace {

using Clock = std::chrono::steady_clock;

// Lookups still running on their threads, given up on or not. A system resolver that hangs
// keeps its thread long past the limit; names that never resolve must not pile them up.
std::atomic<int> lookupsRunning{0};

// Runs the lookup hook on its own thread and gives up waiting at the limit; a late answer is
// dropped when it comes.
std::optional<std::vector<platform::IpAddress>> lookupWithLimit(const LookupHook& hook,
                                                                const std::string& host,
                                                                std::chrono::milliseconds limit) {
  // Owned by both the caller and the lookup thread, so it lives until the later of them is done.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::vector<platform::IpAddress>>> result;
  };
  auto shared = std::make_shared<Shared>();
  // fetch_add returns the count before this lookup: with 16 running it returns 16, so the
  // seventeenth takes its own count back and fails without starting a thread.
  if (lookupsRunning.fetch_add(1) >= kMaxLookupsRunning) {
    --lookupsRunning;
    return std::nullopt;  // as if it had failed
  }
  // hook and host are copied in, because the caller's references may be gone when an abandoned
  // lookup finishes.
  Status started = tryStartDetached([shared, hook, host] {
    auto result = hook(host);
    // Counted down when the hook returns, not when the caller gives up, so abandoned lookups still
    // fill their slot.
    --lookupsRunning;
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  });
  if (!started) {
    --lookupsRunning;
    return std::nullopt;  // no thread for the lookup: as if it had failed
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    return std::nullopt;
  }
  if (!*shared->result) return std::nullopt;
  return std::move(**shared->result);
}

// Fills each empty hook with the platform's function, so the methods can call them without a
// check.
ExecutorOptions withDefaults(ExecutorOptions options) {
  if (!options.lookup) options.lookup = platform::lookupIpv4;
  if (!options.listInterfaces) options.listInterfaces = platform::listInterfaces;
  if (!options.openEcho) {
    options.openEcho = [](const platform::Ipv4& target) { return platform::openEchoSocket(target); };
  }
  if (!options.runProgram) {
    options.runProgram = [](const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds deadline) {
      return platform::runProcess(program, args, deadline);
    };
  }
  return options;
}

}  // namespace

Executor::Executor() : Executor(ExecutorOptions{}) {}

Executor::Executor(ExecutorOptions options) : options_(withDefaults(std::move(options))) {}

Result<Outcome> Executor::Execute(const protocol::Command& command) const {
  if (command.action == protocol::kActionWake) {
    VELON_TRY(sendWake(command.target));
    return Outcome{};
  }
  if (command.action == protocol::kActionStatus) return probeStatus(command.target);
  if (command.action == protocol::kActionCompanion) {
    VELON_TRY(sendCompanion(command.target));
    return Outcome{};
  }
  return fail("unsupported action " + quote(command.action));
}

Status Executor::sendWake(const protocol::Target& target) const {
  std::vector<std::uint8_t> packet = VELON_TRY(MagicPacket(target.macAddress));
  std::uint16_t port = VELON_TRY(targetPort(target.port, kWakePort));
  // A name that can't be resolved or isn't local doesn't stop the wake: wakeAddresses then gets no
  // device, only the port and the networks.
  std::optional<platform::Ipv4> device = localAddress(target.address);
  auto destinations = wakeAddresses(port, device, localNetworks());
  return sendBroadcastUDP(packet, destinations);
}

// Gives nullopt alike for empty text, a failed lookup and addresses that aren't local. A literal
// address skips the resolver; of a name's addresses the first that qualifies wins, in the
// resolver's order.
std::optional<platform::Ipv4> Executor::localAddress(const std::string& text) const {
  if (text.empty()) return std::nullopt;
  std::vector<platform::IpAddress> candidates;
  if (auto literal = platform::parseIpAddress(text)) {
    candidates.push_back(*literal);
  } else {
    auto resolved = lookupWithLimit(options_.lookup, text, options_.lookupLimit);
    if (!resolved) return std::nullopt;
    candidates = std::move(*resolved);
  }
  for (const platform::IpAddress& candidate : candidates) {
    if (auto local = qualifiesAsLocal(candidate)) return local;
  }
  return std::nullopt;
}

std::vector<platform::Ipv4Network> Executor::localNetworks() const {
  auto interfaces = options_.listInterfaces();
  // A failed listing counts as no networks, so the wake still goes on.
  if (!interfaces) return {};
  return executor::localNetworks(*interfaces);
}

Status Executor::sendBroadcastUDP(std::span<const std::uint8_t> payload,
                                  const std::vector<platform::Endpoint4>& destinations) const {
  auto socket = platform::openSocket4(platform::SocketKind::Datagram);
  if (!socket) return wrap(socket.error(), "open UDP socket");
  if (auto bound = platform::bindSocket(*socket, platform::Endpoint4{platform::kAnyIpv4, 0}); !bound) {
    return wrap(bound.error(), "open UDP socket");
  }
  if (auto on = platform::setBroadcast(*socket, true); !on) return wrap(on.error(), "enable UDP broadcast");
  // One deadline for the whole batch, as a write deadline on the socket.
  const Clock::time_point deadline = Clock::now() + options_.writeDeadline;
  VELON_TRY(platform::setSendTimeout(*socket, options_.writeDeadline));

  std::size_t sent = 0;
  std::optional<Error> lastFailure;
  for (const platform::Endpoint4& to : destinations) {
    // Each send gets only what is left of the shared deadline: after 1200 ms of 5000, the next
    // gets 3800. The cast drops fractions, so less than a millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      lastFailure = Error(kTimeout);
      continue;
    }
    if (auto set = platform::setSendTimeout(*socket, left); !set) {
      lastFailure = set.error();
      continue;
    }
    auto result = platform::sendTo(*socket, payload, to);
    if (result) {
      ++sent;
    } else {
      lastFailure = Error::wrap(result.error(), "write to " + platform::formatEndpoint(to));
    }
  }
  // One successful send is enough, even if others failed. Otherwise the last failure is reported,
  // or "no destination" for an empty list.
  if (sent > 0) return {};
  return wrap(lastFailure.value_or(Error("no destination")), "send UDP packet");
}

Result<Outcome> Executor::probeStatus(const protocol::Target& target) const {
  platform::Ipv4 address = VELON_TRY(validateLANAddress(target.address));

  Error runFailure;
  auto echo = options_.openEcho(address);
  if (echo) {
    auto probed = runEchoProbe(**echo, options_.probe);
    // A completed probe decides, even when it found the device not awake; only an error in opening
    // or running it leads on to the system's ping.
    if (probed) return Outcome{probed->awake, probed->responseTimeMs};
    runFailure = probed.error();
  } else {
    runFailure = echo.error();
  }

  // No usable ICMP here (no privilege, no echo service): let the system's ping decide.
  auto pinged = systemPing(address);
  // If ping can't run either, the echo probe's error is the one returned and ping's own is
  // dropped.
  if (!pinged) return wrap(runFailure, "run status probe");
  return Outcome{*pinged, std::nullopt};
}

Result<bool> Executor::systemPing(const platform::Ipv4& address) const {
  platform::ProgramCall call = platform::systemPingCall(platform::formatIpv4(address));
  platform::ProcessResult result =
      VELON_TRY(options_.runProgram(call.program, call.args, options_.systemPingDeadline));
  // Running past the deadline counts as no answer, not as an error; otherwise exit code 0 means
  // awake.
  if (result.timedOut) return false;
  return result.exitCode == 0;
}

Result<std::pair<std::string, platform::Endpoint4>> Executor::companionMessage(
    const protocol::Target& target) const {
  // Checked before the address, so an unknown word fails without waiting for a lookup.
  int code = VELON_TRY(companionCode(target.companionCommand));
  std::optional<platform::Ipv4> device = localAddress(target.address);
  // Unlike a wake, this message has a single destination, so it can't go out without the device's
  // address.
  if (!device) return fail("the device's address must be a local IP address, or a name for one");
  std::uint16_t port = VELON_TRY(targetPort(target.port, kCompanionPort));
  std::string message = VELON_TRY(encodeCompanionMessage(target.macAddress, code));
  return std::pair{std::move(message), platform::Endpoint4{*device, port}};
}

Status Executor::sendCompanion(const protocol::Target& target) const {
  auto [message, to] = VELON_TRY(companionMessage(target));
  // Only a view into message, which must stay alive until the send returns.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                      message.size());
  return sendBroadcastUDP(bytes, {to});
}

}  // namespace velon::executor
