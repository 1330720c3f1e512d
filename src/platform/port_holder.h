#pragma once
// Who holds a port this program could not bind, for its log and for what it does next. Any
// program may bind one of the product's ports while the bridge is down (at boot, across an
// update): one of another account is waited out, one of this account or the system's is
// another bridge.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "platform/tcp_listeners.h"

namespace velon::platform {

enum class Transport { Tcp, Udp };

struct PortHolder {
  // "\"nc\" (process 4242)", or what is known of it; never empty.
  std::string text;
  // Some socket on the port is of this process's account or the system's, or of an account
  // the system does not tell: it may be another bridge.
  bool mayBeOurs = true;
};

// The holder as the system's table shows it; lookup replaces the table (tests).
PortHolder portHolder(Transport transport, std::uint16_t port, const ListenerLookup& lookup = {});

// Whether err is a bind refused because another socket has the port (address in use; on
// Windows a port bound with exclusive use refuses as access denied).
bool isPortTaken(const Error& err);

// Growing waits between tries to take a port: first, doubled each time, at most longest.
struct PortRetry {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
  std::chrono::milliseconds after(std::chrono::milliseconds previous) const;
};

// A port to take once another program lets it go.
struct PortClaim {
  std::string component;  // "local control", "pairing", "network scan", "power controls"
  Transport transport = Transport::Tcp;
  std::uint16_t port = 0;
  PortRetry retry;
  ListenerLookup lookup;  // empty: the system's table
};

// Logs the refusal that makes the claim wait: WARN "can't listen on a port yet; trying again"
// with the port, the component, the holder, the error and the wait before the next try.
void logPortTaken(const Logger& logger, const PortClaim& claim, const Error& err, std::chrono::milliseconds wait);

// Tries take until it succeeds or ctx ends, waiting claim.retry's growing waits between tries
// and logging each refusal (logPortTaken) and the success (INFO "listening on a port that was
// taken"). An error of take other than the port being taken ends the tries, logged as ERROR.
// The first wait follows a refusal the caller had already logged. Returns whether it took it.
bool keepTakingPort(const Context& ctx, const Logger& logger, const PortClaim& claim,
                    const std::function<Status()>& take);

}  // namespace velon::platform
