#include "companion/listener.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "base/log_budget.h"
#include "base/source_slots.h"
#include "base/task_group.h"
#include "companion/lan_protocol.h"
#include "companion/power.h"
#include "platform/socket.h"

namespace velon::companion {

namespace {

using Clock = std::chrono::steady_clock;

// A code outside the four known ones counts as switched off, so serveCommands ignores it and it
// never reaches run().
bool switchedOn(Command command, const state::PowerSettings& power) {
  switch (command) {
    case Command::Shutdown: return power.shutdown;
    case Command::Restart: return power.restart;
    case Command::Sleep: return power.sleep;
    case Command::Lock: return power.lock;
  }
  return false;
}

Result<platform::Socket> listenScans(std::uint16_t port) {
  auto socket = VELON_TRY(platform::openSocket4(platform::SocketKind::Stream));
  VELON_TRY(platform::setReuseAddress(socket));
  VELON_TRY(platform::setExclusiveUse(socket));
  VELON_TRY(platform::bindSocket(socket, {platform::kAnyIpv4, port}));
  VELON_TRY(platform::listenSocket(socket));
  // Accepting only after a wait says a connection is there; a connection that vanished in
  // between must not block the loop.
  VELON_TRY(platform::setNonBlocking(socket, true));
  return socket;
}

Result<platform::Socket> listenCommands(std::uint16_t port) {
  auto socket = VELON_TRY(platform::openSocket4(platform::SocketKind::Datagram));
  VELON_TRY(platform::setExclusiveUse(socket));
  VELON_TRY(platform::bindSocket(socket, {platform::kAnyIpv4, port}));
  return socket;
}

class Listener {
 public:
  Listener(const state::Settings& settings, const Logger& logger, ServeOptions options,
           platform::Wakeup stop)
      : power_(settings.power),
        logger_(logger),
        options_(std::move(options)),
        stop_(std::move(stop)),
        scanSlots_(options_.maxScans, options_.maxScansPerSource),
        powerSlots_(options_.maxPowerCommands, options_.maxPowerCommandsPerSource),
        subnets_(options_.adapters.listInterfaces),
        tasks_(options_.startThread) {}

  void serveScans(const platform::Socket& listener) {
    for (;;) {
      auto ready = platform::waitReadable(listener, &stop_, std::nullopt);
      if (!ready || *ready != platform::WaitResult::Ready) return;
      auto accepted = platform::acceptConnection(listener);
      if (!accepted) {
        // Out of descriptors and the like pass; anything else means the listener is gone.
        if (isTemporary(accepted.error())) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;
      }
      if (!accepted->has_value()) continue;
      platform::Accepted connection = std::move(**accepted);
      if (!acceptedSender(connection.peer.address, subnets_)) continue;  // closed unanswered
      // Refused connections are closed at once, as the socket goes out of scope.
      std::string source = platform::formatIpv4(connection.peer.address);
      auto slot = scanSlots_.take(source);
      if (!slot) {
        refusedScans_.log(logger_, LogLevel::Warn, "refused a scan connection",
                          {{"address", source}, {"error", refusalText(slot.error())}});
        continue;
      }
      auto shared = std::make_shared<platform::Socket>(std::move(connection.socket));
      auto held = std::make_shared<SourceSlots::Slot>(std::move(*slot));
      bool started = tasks_.spawn([this, shared, held] {
        handleScan(*shared);
        // The slot is free before the client sees the connection end.
        held->release();
        shared->close();
      });
      if (!started) {
        refusedScans_.log(logger_, LogLevel::Warn, "refused a scan connection",
                          {{"address", source}, {"error", "no thread to handle it"}});
      }
    }
  }

  void serveCommands(const platform::Socket& socket) {
    std::vector<std::uint8_t> buffer(kDatagramLimit);
    for (;;) {
      auto ready = platform::waitReadable(socket, &stop_, std::nullopt);
      if (!ready || *ready != platform::WaitResult::Ready) return;
      auto got = platform::receiveFrom(socket, buffer);
      if (!got) continue;  // e.g. an ICMP error for an earlier datagram; the socket still works
      if (got->truncated) continue;  // longer than any power command may be
      if (!acceptedSender(got->from.address, subnets_)) continue;
      std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), got->size);
      auto command = decodePowerCommand(bytes);
      if (!command || !isThisComputer(command->macAddress, options_.adapters)) continue;
      std::string name = String(command->command);
      if (!switchedOn(command->command, power_)) {
        ignoredCommands_.log(logger_, LogLevel::Info, "ignored a power command that's turned off", {{"command", name}});
        continue;
      }
      std::string source = platform::formatIpv4(got->from.address);
      auto slot = powerSlots_.take(source);
      if (!slot) {
        refusedCommands_.log(logger_, LogLevel::Warn, "refused a power command",
                             {{"command", name}, {"address", source}, {"error", refusalText(slot.error())}});
        continue;
      }
      auto held = std::make_shared<SourceSlots::Slot>(std::move(*slot));
      bool started = tasks_.spawn([this, code = command->command, name, held] {
        // Every command that runs is said: only a switched-on command for this computer, from
        // a sender within the caps, gets here.
        logger_.info("running power command", {{"command", name}});
        auto ran = options_.runPower ? options_.runPower(code) : run(code);
        if (!ran) logger_.error("power command failed", {{"command", name}, {"error", ran.error()}});
      });
      if (!started) {
        refusedCommands_.log(logger_, LogLevel::Warn, "refused a power command",
                             {{"command", name}, {"address", source}, {"error", "no thread to run it"}});
      }
    }
  }

  void stop() { stop_.signal(); }
  void wait() { tasks_.wait(); }

 private:
  // True for shortages that may pass by themselves: descriptors of this process or the whole
  // system, socket buffers or memory. An error without a system code counts as permanent on
  // Windows.
  static bool isTemporary(const Error& err) {
#ifdef _WIN32
    return err.code() && (err.code()->value == 10024 || err.code()->value == 10055);  // WSAEMFILE, WSAENOBUFS
#else
    return hasErrno(err, EMFILE) || hasErrno(err, ENFILE) || hasErrno(err, ENOBUFS) || hasErrno(err, ENOMEM);
#endif
  }

  // Handles one connection on its task thread. Each failure simply returns, and the caller then
  // frees the slot and closes the socket, so the phone sees a connection that ends without an
  // answer.
  void handleScan(const platform::Socket& connection) {
    const Clock::time_point start = Clock::now();
    // Both deadlines count from the same start. With the defaults, a request arriving after 1900
    // ms leaves about 3100 ms for the answer; one that hasn't come after 2000 ms ends the
    // connection.
    const Clock::time_point deadline = start + options_.scanDeadline;
    // Until the request comes, the shorter deadline for a connection that has sent nothing.
    const Clock::time_point requestDeadline = std::min(deadline, start + options_.scanRequestDeadline);
    // Waiting on stop_ too keeps silent connections from delaying shutdown.
    auto ready = platform::waitReadable(connection, &stop_, requestDeadline);
    if (!ready || *ready != platform::WaitResult::Ready) return;
    // One read: the request has to arrive in one piece.
    std::vector<std::uint8_t> buffer(kScanReadLimit);
    auto n = platform::receive(connection, buffer);
    if (!n || *n == 0) return;
    auto request = decodeScanRequest(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    // Only request 0 is answered, which includes an object without Request.
    if (!request || *request != 0) return;
    auto adapter = DefaultAdapter(options_.adapters);
    if (!adapter) {
      logger_.warn("couldn't describe this computer's network adapter", {{"error", adapter.error()}});
      return;
    }
    std::string answer = encodeAdapter(*adapter);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast rounds down, so less than a millisecond left becomes 0. That must not be set as the
    // timeout, because sockets take zero to mean no limit.
    if (left.count() <= 0 || !platform::setSendTimeout(connection, left)) return;
    (void)platform::sendAll(connection, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                                  answer.size()));
  }

  state::PowerSettings power_;
  Logger logger_;
  ServeOptions options_;
  platform::Wakeup stop_;
  SourceSlots scanSlots_;
  SourceSlots powerSlots_;
  platform::ConnectedSubnets subnets_;
  // A LAN host can cause each of these lines at will.
  LogBudget refusedScans_{kRefusalLogBurst, kRefusalLogPeriod};
  LogBudget refusedCommands_{kRefusalLogBurst, kRefusalLogPeriod};
  LogBudget ignoredCommands_{kRefusalLogBurst, kRefusalLogPeriod};
  // Declared last, so it is destroyed before the fields that its tasks use.
  TaskGroup tasks_;
};

}  // namespace

bool acceptedSender(const platform::Ipv4& source, platform::ConnectedSubnets& subnets) {
  return platform::isLanOrLoopback(source) || subnets.contains(source);
}

Error portError(std::uint16_t port, Error cause) {
  if (platform::isPortTaken(cause)) {
    return Error("port " + std::to_string(port) +
                 " is in use; quit the old Velon Companion app if it's still running");
  }
  return Error::wrap(std::move(cause), "listen on port " + std::to_string(port));
}

Status Serve(const Context& ctx, const state::Settings& settings, const Logger& logger) {
  return Serve(ctx, settings, logger, ServeOptions{});
}

Status Serve(const Context& ctx, const state::Settings& settings, const Logger& logger,
             ServeOptions options) {
  const std::uint16_t port = options.port;
  struct Part {
    bool on;
    platform::PortClaim claim;
    std::function<Result<platform::Socket>(std::uint16_t)> listen;
    std::optional<platform::Socket> socket;
    bool pending = false;  // held by another program: taken once it is free
  };
  Part scans{settings.networkScan, {"network scan", platform::Transport::Tcp, port, options.portRetry, options.holders},
             listenScans, {}};
  Part commands{settings.power.Any(),
                {"power controls", platform::Transport::Udp, port, options.portRetry, options.holders},
                listenCommands, {}};
  for (Part* part : {&scans, &commands}) {
    if (!part->on) continue;
    auto socket = part->listen(port);
    if (socket) {
      part->socket = std::move(*socket);
    } else if (platform::isPortTaken(socket.error()) &&
               !platform::portHolder(part->claim.transport, port, part->claim.lookup).mayBeOurs) {
      part->pending = true;
      platform::logPortTaken(logger, part->claim, portError(port, socket.error()), part->claim.retry.first);
    } else {
      return fail(portError(port, socket.error()));
    }
  }
  if (options.onListening) options.onListening();
  if (!scans.on && !commands.on) {
    ctx.wait();
    return {};
  }

  auto stop = platform::Wakeup::create();
  if (!stop) return fail(portError(port, stop.error()));
  Listener listener(settings, logger, std::move(options), std::move(*stop));
  // Each part on a loop of its own, after taking its port if another program held it.
  auto serve = [&](Part& part, void (Listener::*loop)(const platform::Socket&)) {
    return [&part, &listener, &ctx, &logger, loop] {
      if (part.pending && !platform::keepTakingPort(ctx, logger, part.claim, [&]() -> Status {
            part.socket = VELON_TRY(part.listen(part.claim.port));
            return {};
          })) {
        return;
      }
      (listener.*loop)(*part.socket);
    };
  };
  TaskGroup loops;
  bool started = (!scans.on || loops.spawn(serve(scans, &Listener::serveScans))) &&
                 (!commands.on || loops.spawn(serve(commands, &Listener::serveCommands)));
  if (started) ctx.wait();
  listener.stop();
  loops.wait();
  scans.socket.reset();
  commands.socket.reset();
  listener.wait();
  if (!started) return fail(Error("listen on port " + std::to_string(port) + ": no thread for the listener"));
  return {};
}

}  // namespace velon::companion
