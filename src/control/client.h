#pragma once
// The control API's client, for the command line and the tray program. Safe to use from
// several threads at once: every call opens its own loopback connection. The token goes only to
// a program the trust accepts (see listener_trust.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/api.h"
#include "control/listener_trust.h"
#include "control/status.h"
#include "pairing/session.h"

namespace velon::control {

// Returned when nothing answers on the API's port (nothing listens there, or the connection
// could not be opened).
// Compare by identity: is(err, kNotRunning).
extern const Sentinel kNotRunning;  // "Velon Companion isn't running"

// The command line's overall limit per request.
inline constexpr std::chrono::seconds kDefaultClientTimeout{30};

struct ClientOptions {
  // Bounds each request as a whole; zero for no limit beyond the caller's context.
  std::chrono::milliseconds timeout = kDefaultClientTimeout;
  std::uint16_t port = kPort;
};

class Client {
 public:
  Client(std::string token, ListenerTrust trust, ClientOptions options = {});

  // One authorized request to http://127.0.0.1:<port><path>, with body (when given) as
  // compact JSON. A 200 answer's body is decoded as JSON and returned. Errors: kNotRunning when
  // nothing listens or the connection could not be opened; checkConnection's refusal, before
  // anything is sent, when the program at the other end of the connection is not trusted; "bridge returned
  // <status line>: <answer text>" for any other status; otherwise the sending or decoding
  // error.
  Result<Json> Do(const Context& ctx, std::string_view method, std::string_view path,
                  const std::optional<Json>& body = std::nullopt) const;

  // "GET /status".
  Result<control::Status> GetStatus(const Context& ctx) const;
  // "POST /pairing" with {"address": address} (empty: this computer's own addresses).
  Result<pairing::Session> BeginPairing(const Context& ctx, std::string_view address) const;
  // "POST /clients/revoke" with {"publicKey": publicKey}; whether a phone was removed.
  Result<bool> Revoke(const Context& ctx, std::string_view publicKey) const;

 private:
  std::string token_;
  ListenerTrust trust_;
  ClientOptions options_;
};

}  // namespace velon::control
