#pragma once
// A bridge for the phone's tests until they run against the real tunnel server: an endpoint of
// the tunnel library homed on a test relay that admits the paired keys and serves port 4100
// with a line handler answering as the bridge does (sender check, one command line, replay
// cache, info answered here, other actions answered by a hook).

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/command.h"
#include "protocol/replay_cache.h"
#include "protocol/response.h"
#include "tunnelnet/endpoint/endpoint.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace velon::phone::testing {

enum class StandInMode {
  Answer,  // as the bridge would
  Silent,  // reads the command and never answers
  Hangup,  // reads the command and closes without a word
};

struct StandInOptions {
  std::string name = "Stand-in Bridge";
  std::set<std::string> pairedKeys;  // node public key texts
  // Lets every key build a tunnel, as happens to a phone revoked while its tunnel was up.
  bool admitAll = false;
  StandInMode mode = StandInMode::Answer;
  // Answers wake, status, companion, unpair and authorize_keys once the command is valid;
  // ok true when empty.
  std::function<protocol::Response(const protocol::Command&)> act;
};

class BridgeStandIn {
 public:
  static Result<std::unique_ptr<BridgeStandIn>> start(const tunnelnet::testing::TestRelay& relay,
                                                      StandInOptions options);
  ~BridgeStandIn();

  std::string addressText() const { return endpoint_->addressText(); }
  // Every command decoded so far, in order of arrival.
  std::vector<protocol::Command> commands() const;

 private:
  BridgeStandIn() = default;
  void serve(tunnelnet::Connection& conn);
  protocol::Response execute(const protocol::Command& command);

  StandInOptions options_;
  protocol::ReplayCache replay_;
  mutable std::mutex mu_;
  std::vector<protocol::Command> commands_;
  std::unique_ptr<tunnelnet::Endpoint> endpoint_;
};

}  // namespace velon::phone::testing
