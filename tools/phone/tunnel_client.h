#pragma once
// The phone's side of the tunnel: an endpoint of the tunnel library with the phone's key that
// dials the bridge's address text at the command port, one connection per command: the
// command as one line out, the response as one line back.
//
//   auto client = TunnelClient::start(ctx, {.key = key, .bridgeAddress = paired.address});
//   auto reply = (*client)->send(ctx, command);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "protocol/command.h"
#include "protocol/response.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/endpoint/endpoint.h"
#include "tunnelnet/keys/keys.h"

namespace velon::phone {

// The TCP port inside the tunnel where the bridge reads commands.
inline constexpr std::uint16_t kCommandPort = 4100;
// A response is one short line; a peer that sends more than this is not answering as a bridge.
inline constexpr std::size_t kMaxResponseBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kRetryAfterPeerGone{250};

struct TunnelOptions {
  tunnelnet::NodePrivateKey key;
  // The address text the bridge gave at pairing.
  std::string bridgeAddress;
  // Used instead of the address text's regions, both as this phone's home and to reach the
  // bridge (a relay the test or trial runs under another address).
  std::optional<tunnelnet::derp::Region> relay;
  // The tunnel library's messages (no secrets in them).
  tunnelnet::LogFunction log;
  // Tests shorten timers or meet a plain-TCP relay here.
  std::function<void(tunnelnet::EndpointOptions&)> tune;
};

struct Reply {
  std::string line;  // as received, without its line feed
  protocol::Response response;
};

class TunnelClient {
 public:
  static Result<std::unique_ptr<TunnelClient>> start(const Context& ctx, TunnelOptions options);
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // One exchange on a new connection; ctx bounds all of it (dial, write, read). Fails when the
  // bridge cannot be reached, sends nothing back, or sends back something that is not a
  // response; a response with ok false is a reply like any other.
  Result<Reply> send(const Context& ctx, const protocol::Command& command);

  tunnelnet::NodePublicKey publicKey() const;
  Status close();

 private:
  TunnelClient(std::unique_ptr<tunnelnet::Endpoint> endpoint, std::string bridgeAddress);
  std::unique_ptr<tunnelnet::Endpoint> endpoint_;
  std::string bridgeAddress_;  // with the relay override applied
};

// Reads up to and including the first line feed, at most `limit` bytes. A peer that closes
// after some bytes without a line feed has sent its line; one that closes before any byte has
// sent none (kEndOfFile).
Result<std::string> readLine(tunnelnet::Connection& conn, std::size_t limit);

}  // namespace velon::phone
