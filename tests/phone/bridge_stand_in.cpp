/*
 * Plays the bridge's side of the tunnel for the phone's tests and handles at most one command on a
 * connection. start sets up the endpoint and returns it once it is connected to the relay. For a
 * connection the endpoint calls serve, which checks the sender, reads and decodes a line, records
 * the command and, in Answer mode, sends what execute returns. The options stay unchanged after
 * start, while the recorded commands sit behind a mutex because tests read them while connections
 * are served.
 */
#include "phone/bridge_stand_in.h"

#include <chrono>

#include "base/quote.h"
#include "base/version.h"
#include "phone/tunnel_client.h"
#include "protocol/error.h"

namespace velon::phone::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxCommandBytes = 16 * 1024;

// The id is empty when no command was decoded, so the phone cannot match such a refusal to its
// command by id.
protocol::Response refusal(std::string id, std::string_view code, std::string message) {
  protocol::Response response;
  response.version = protocol::kProtocolVersion;
  response.id = std::move(id);
  response.code = std::string(code);
  response.error = std::move(message);
  return response;
}

// A response is one line, ended by the newline added here. A failed write is ignored, as there is
// nobody else to tell.
void answer(tunnelnet::Connection& conn, const protocol::Response& response) {
  (void)conn.write(protocol::encodeResponse(response) + "\n");
}

}  // namespace

Result<std::unique_ptr<BridgeStandIn>> BridgeStandIn::start(const tunnelnet::testing::TestRelay& relay,
                                                            StandInOptions options) {
  // make_unique cannot reach the private constructor, hence the plain new.
  std::unique_ptr<BridgeStandIn> bridge(new BridgeStandIn());
  bridge->options_ = std::move(options);
  tunnelnet::EndpointOptions endpoint;
  endpoint.privateKey = VELON_TRY(tunnelnet::generateNodePrivateKey());
  endpoint.presharedKey = VELON_TRY(tunnelnet::generatePresharedKey());
  endpoint.region = relay.region;
  endpoint.relayDialer = relay.dialer;
  endpoint.relayTiming.backoffMin = 20ms;
  endpoint.relayTiming.backoffMax = 200ms;
  std::set<std::string> paired = bridge->options_.pairedKeys;
  bool all = bridge->options_.admitAll;
  // Keys are compared as text, so pairedKeys must hold the form that text() gives.
  endpoint.admit = [paired, all](const tunnelnet::NodePublicKey& peer) { return all || paired.contains(peer.text()); };
  endpoint.servedPorts = {{kCommandPort, kCommandPort}};
  // The object stays in place when its unique_ptr moves to the caller, so the handlers can keep
  // this plain pointer.
  BridgeStandIn* self = bridge.get();
  endpoint.onConnection = [self](std::uint16_t) -> tunnelnet::ConnectionHandler {
    return [self](tunnelnet::Connection& conn) { self->serve(conn); };
  };
  bridge->endpoint_ = VELON_TRY(tunnelnet::Endpoint::start(Context::background(), std::move(endpoint)));
  // A phone's first handshake must not race the bridge's login to the relay.
  VELON_TRY(bridge->endpoint_->waitConnected(Context::background().withTimeout(20s)));
  return bridge;
}

BridgeStandIn::~BridgeStandIn() {
  // The endpoint is null when start failed before creating it. It is closed first because its
  // handlers use the other members.
  if (endpoint_) (void)endpoint_->close();
}

std::vector<protocol::Command> BridgeStandIn::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void BridgeStandIn::serve(tunnelnet::Connection& conn) {
  conn.setDeadline(std::chrono::steady_clock::now() + 30s);
  auto peer = endpoint_->peerFor(conn.remoteAddress());
  // Needed although admit has looked at the key already: with admitAll an unpaired phone gets a
  // tunnel and must hear not_paired here. Its command is neither read nor recorded.
  if (!peer || !options_.pairedKeys.contains(peer->text())) {
    answer(conn, refusal("", protocol::kCodeNotPaired, "this phone is not paired with the bridge"));
    return;
  }
  auto line = readLine(conn, kMaxCommandBytes);
  if (!line) return;
  auto command = protocol::decodeCommand(*line);
  if (!command) {
    answer(conn, refusal("", protocol::kCodeInvalidRequest, "invalid command"));
    return;
  }
  {
    // Recorded before the mode and the replay check are looked at, so commands() also shows those
    // left unanswered or refused. The lock ends with this block, so the act hook may call
    // commands() without a deadlock.
    std::lock_guard lock(mu_);
    commands_.push_back(*command);
  }
  switch (options_.mode) {
    case StandInMode::Answer:
      answer(conn, execute(*command));
      return;
    case StandInMode::Silent: {
      // Holds the connection until the phone gives up on it.
      std::uint8_t byte = 0;
      while (conn.read(std::span(&byte, 1))) {
      }
      return;
    }
    case StandInMode::Hangup:
      return;
  }
}

protocol::Response BridgeStandIn::execute(const protocol::Command& command) {
  if (auto valid = replay_.Validate(now(), command); !valid) {
    protocol::Error err = protocol::AsError(valid.error());
    return refusal(command.id, err.Code, err.Message);
  }
  protocol::Response response;
  static const std::set<std::string_view> kActions = {protocol::kActionWake, protocol::kActionStatus,
                                                      protocol::kActionCompanion, protocol::kActionUnpair,
                                                      protocol::kActionAuthorizeKeys};
  if (command.action == protocol::kActionInfo) {
    response.bridge = protocol::BridgeInfo{options_.name, std::string(kProgramVersion), protocol::kProtocolVersion,
                                           endpoint_->addressText()};
  } else if (!kActions.contains(command.action)) {
    return refusal(command.id, protocol::kCodeUnsupportedAction, "unsupported action " + quote(command.action));
  } else if (options_.act) {
    response = options_.act(command);
  }
  response.version = protocol::kProtocolVersion;
  response.id = command.id;
  // A hook reports failure by setting a code. Without one ok becomes true, whatever the hook put
  // there.
  if (response.code.empty()) response.ok = true;
  return response;
}

}  // namespace velon::phone::testing
