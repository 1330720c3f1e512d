#pragma once
// The pairing manager: one pairing session at a time, opened by the operator through the
// control API and used once by a phone that posts its key, its name and a proof of the code
// to "POST /pair" on the local network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log_budget.h"
#include "base/logger.h"
#include "base/time.h"
#include "net/http_server.h"
#include "pairing/session.h"
#include "platform/connected_subnets.h"
#include "state/store.h"

namespace velon::pairing {

// TCP port of the pairing endpoint, on every local address.
inline constexpr std::uint16_t kPort = 20389;
inline constexpr std::chrono::seconds kSessionLifetime{600};
// Wrong proofs a session takes from one address: the fifth ends that address's tries (it is
// then answered as if no pairing were in progress), not the session, so that a host on the
// network cannot stop the operator's phone from pairing by sending wrong proofs.
inline constexpr int kMaxAttempts = 5;
// Wrong proofs a session takes from all addresses together: the last ends it. Guessing stays
// bounded: against a code of 128 random bits, 1000 guesses succeed with a chance of 2^-118.
// A lower ceiling would let fewer addresses end everyone's pairing: this one takes 200 of
// them, more than a home network has to spare.
inline constexpr int kMaxWrongProofs = 1000;
// Connections at once from one address to the pairing endpoint: a phone makes one.
inline constexpr std::size_t kMaxConnectionsPerSource = 4;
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
  // The wall clock for the times shown and stored (the expiry shown, pairing times); now()
  // when empty.
  std::function<Time()> clock;
  // The clock a session's life is measured on, which a step of the wall clock does not move;
  // the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> steadyClock;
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

  // Checks a proof sent from source (the client's address) against the session and ends the
  // session when it matches, when it has expired, and at the kMaxWrongProofs-th wrong proof.
  // After kMaxAttempts wrong proofs from one source, that source gets kNoPairing. Errors:
  // kNoPairing, kCodeMismatch.
  velon::Status consume(std::string_view source, std::string_view publicKey, std::string_view proof);

 private:
  struct Pending {
    std::string code;
    std::chrono::steady_clock::time_point deadline;
    int attempts = 0;  // wrong proofs from every source
    // Wrong proofs per source; at most kMaxWrongProofs entries, since each took one.
    std::map<std::string, int, std::less<>> attemptsBySource;
  };
  Time currentTime() const;
  std::chrono::steady_clock::time_point steadyNow() const;

  std::shared_ptr<state::Store> store_;
  std::function<std::string()> address_;
  Logger logger_;
  ManagerOptions options_;
  std::mutex mutex_;
  std::optional<Pending> session_;
  // Any host on the network can have its proofs rejected at will.
  LogBudget rejectedLog_{kRefusalLogBurst, kRefusalLogPeriod};
};

// A handler whose one route is "POST /pair" served by manager (which must outlive it); other
// paths and methods get 404 and 405.
net::HttpHandler Handler(Manager& manager);

// A listener on port of every local address (IPv4, and IPv6 where the system has it). Errors
// keep their cause (isAddressInUse() finds a port taken).
Result<net::TcpListener> Listen(std::uint16_t port = kPort);

// Whether a client at this address may pair: one on the local network (private or link-local
// IPv4, or on a subnet directly connected to one of this computer's interfaces, as the
// companion listener serves) or on this computer (loopback, for local tools).
bool servesSource(std::string_view ip, platform::ConnectedSubnets& subnets);

// Options of the pairing endpoint's server: the request size limit above, the default
// 10-second limit for reading headers, clients on the local network only and at most
// kMaxConnectionsPerSource connections from one address. Clients turned away are closed at
// once and logged to logger at a bounded rate.
// subnets: this computer's own; tests give theirs.
net::HttpServerOptions serverOptions(Logger logger = Logger::discard(),
                                     std::shared_ptr<platform::ConnectedSubnets> subnets = nullptr);

}  // namespace velon::pairing
