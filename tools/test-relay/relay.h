#pragma once
// A small relay for tests and local trials: the relay frames of the tunnel library, packets
// forwarded to the newest connection of the destination key ("not here" when there is none),
// keepalives, pings, the latency probe "/derp/probe" and a relay list naming itself at
// "/derpmap.json". TLS with a self-signed certificate it makes (Linux), or plain TCP. It
// listens on loopback by default. Not a production relay: no rate limits, no mesh.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/keys/keys.h"

namespace velon::testrelay {

inline constexpr std::chrono::milliseconds kKeepAliveInterval{60'000};
inline constexpr std::size_t kMaxQueuedBytesPerClient = 4 * 1024 * 1024;

struct RelayOptions {
  std::string listenHost = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  bool tls = true;         // false: plain TCP
  // The name the region record gives (and the certificate carries).
  std::string hostName = "127.0.0.1";
  int regionID = 900;
  std::string regionCode = "test";
  std::string regionName = "Velon test relay";
  std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval;
  Logger logger = Logger::discard();
};

// Whether this build can serve TLS (Linux: yes; Windows: plain TCP only).
bool tlsAvailable();

class Relay {
 public:
  static Result<std::unique_ptr<Relay>> start(RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  const tunnelnet::NodePublicKey& publicKey() const;
  // The region record naming this relay (InsecureForTests set: its certificate is self-signed).
  tunnelnet::derp::Region region() const;
  tunnelnet::derp::RelayList relayList() const;
  // The relay list's address on this relay.
  std::string relayListUrl() const;
  // PEM of the certificate (empty for plain TCP).
  std::string certificatePem() const;

  // Whether a logged-in client with this key is connected.
  bool isConnected(const tunnelnet::NodePublicKey& client) const;
  // Sends a ping to the client's newest connection and waits for its pong.
  Status ping(const Context& ctx, const tunnelnet::NodePublicKey& client);
  // How many pings of clients the relay has answered.
  std::size_t pingsAnswered() const;

  // Closes the listener and every connection. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::testrelay
