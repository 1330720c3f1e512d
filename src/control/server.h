#pragma once
// The local control API on 127.0.0.1:20390: status, pairing and revocation for the command
// line and the tray program, every request authorized with the control token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "control/status.h"
#include "net/http_server.h"
#include "pairing/session.h"

namespace velon::control {

// Bytes of a request body that are read.
inline constexpr std::size_t kMaxBodyBytes = 1024;
// "GET /session/lock" answers false after this long without a lock.
inline constexpr std::chrono::seconds kSessionLockWait{25};

// What the API asks of the running bridge. Implementations do their own locking: requests
// arrive on several threads at once.
class Backend {
 public:
  virtual ~Backend() = default;
  // Opens a pairing session; host, when not empty, goes into the URI instead of this
  // computer's addresses. May block (waiting for the tunnel); ctx ends when the caller goes
  // away or the server shuts down. The error's text is shown to the operator.
  virtual Result<pairing::Session> BeginPairing(const Context& ctx, std::string_view host) = 0;
  // Removes the phone owning publicKey; false when none did.
  virtual Result<bool> Revoke(std::string_view publicKey) = 0;
  virtual control::Status Status() = 0;
};

// A listener on 127.0.0.1:port. Errors keep their cause (isAddressInUse() finds a port taken).
Result<net::TcpListener> Listen(std::uint16_t port = kPort);

struct HandlerOptions {
  std::chrono::milliseconds sessionLockWait = kSessionLockWait;
  // Waits for a session-lock notification until ctx ends; companion::WaitForSessionLock when
  // empty.
  std::function<bool(const Context&)> waitForSessionLock;
};

// Checks "Bearer <token>" in constant time before anything else (401 "unauthorized"), then
// routes "GET /status", "POST /pairing", "POST /clients/revoke" and "GET /session/lock".
net::HttpHandler Handler(std::string token, std::shared_ptr<Backend> backend, HandlerOptions options = {});

// Options of the API's server: kMaxBodyBytes and the default 10-second header limit.
net::HttpServerOptions serverOptions();

}  // namespace velon::control
