#pragma once
// The pairing manager: one pairing session at a time, opened by the operator through the
// control API and used once by a phone that posts its key, its name and a proof of the code
// to "POST /pair" on the local network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "net/http_server.h"
#include "pairing/session.h"
#include "state/store.h"

namespace velon::pairing {

// TCP port of the pairing endpoint, on every local address.
inline constexpr std::uint16_t kPort = 20389;
inline constexpr std::chrono::seconds kSessionLifetime{600};
// Wrong proofs a session survives: the fifth ends it.
inline constexpr int kMaxAttempts = 5;
// Bytes of a pairing request that are read.
inline constexpr std::size_t kMaxRequestBytes = 4096;
// Longer display names (in bytes, after trimming) are replaced by kDefaultPhoneName.
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::string_view kDefaultPhoneName = "Phone";

// Failures of a pairing request, compared by identity.
extern const Sentinel kNoPairing;     // "no pairing in progress; run velon-companion pair"
extern const Sentinel kCodeMismatch;  // "pairing code does not match"
// Failures of Begin.
extern const Sentinel kTunnelNotRunning;  // "tunnel is not running yet"
extern const Sentinel kNoLANAddress;      // "no private IPv4 network address found on this machine"

struct ManagerOptions {
  // The clock for expiry and pairing times; now() when empty.
  std::function<Time()> clock;
  // The addresses offered when no host is given; LANAddresses() when empty.
  std::function<std::vector<std::string>()> lanAddresses;
  // Makes a code; randomCode() when empty.
  std::function<Result<std::string>()> makeCode;
  std::chrono::seconds lifetime = kSessionLifetime;
};

class Manager {
 public:
  // address returns the bridge's tunnel address text, empty while the tunnel is down; it is
  // called without the manager's lock held.
  Manager(std::shared_ptr<state::Store> store, std::function<std::string()> address, Logger logger,
          ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens a session, replacing any earlier one (whose code stops working at once). host, when
  // not empty, is offered to the phone as it stands instead of this computer's addresses.
  Result<Session> Begin(std::string_view host);

  // The handler of "POST /pair"; answers JSON: 200 {"bridgeName","protocolVersion"}, or
  // {"error": ...} with 400, 403 or 500.
  net::HttpServerResponse handlePair(const net::HttpServerRequest& request);

  // Checks a proof against the session and ends the session when it matches, when it has
  // expired, and at the kMaxAttempts-th wrong proof. Errors: kNoPairing, kCodeMismatch.
  velon::Status consume(std::string_view publicKey, std::string_view proof);

 private:
  struct Pending {
    std::string code;
    Time expiresAt;
    int attempts = 0;
  };
  Time currentTime() const;

  std::shared_ptr<state::Store> store_;
  std::function<std::string()> address_;
  Logger logger_;
  ManagerOptions options_;
  std::mutex mutex_;
  std::optional<Pending> session_;
};

// A handler whose one route is "POST /pair" served by manager (which must outlive it); other
// paths and methods get 404 and 405.
net::HttpHandler Handler(Manager& manager);

// A listener on port of every local address (IPv4, and IPv6 where the system has it). Errors
// keep their cause (isAddressInUse() finds a port taken).
Result<net::TcpListener> Listen(std::uint16_t port = kPort);

// Options of the pairing endpoint's server: the request size limit above and the default
// 10-second limit for reading headers.
net::HttpServerOptions serverOptions();

}  // namespace velon::pairing
