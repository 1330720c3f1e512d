#pragma once
// A bridge's tunnel server with its store, a test relay on loopback and phone-side endpoints
// that dial the bridge and exchange real command lines with it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "executor/executor.h"
#include "protocol/command.h"
#include "protocol/response.h"
#include "state/store.h"
#include "state/support.h"
#include "tunnel/server.h"
#include "tunnelnet/endpoint/endpoint.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace velon::tunnel::testing {

// A phone: its key and its endpoint on the test relay.
struct Phone {
  tunnelnet::NodePrivateKey key;
  std::unique_ptr<tunnelnet::Endpoint> endpoint;
  std::string keyText() const { return key.publicKey().text(); }
};

// Log lines kept for the test to look at.
class LogLines {
 public:
  Logger logger();
  std::vector<std::string> lines() const;
  // Lines that contain every one of the parts.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The server with these executor options and settings (defaults: short delays for tests).
  void startServer(executor::ExecutorOptions executor = {});
  tunnel::ServerSettings settings() const;

  // A phone endpoint on the relay; paired (with this name) unless `paired` is false.
  Phone& addPhone(bool paired = true);
  tunnelnet::EndpointOptions phoneOptions(const tunnelnet::NodePrivateKey& key) const;

  // A fresh command: version 2, a new id, issued now, valid for a minute.
  static protocol::Command command(std::string action);

  // Dials port 4100 of the bridge, writes the bytes (then closes the sending side if asked)
  // and returns everything the bridge sends until it closes.
  Result<std::string> exchangeRaw(Phone& phone, std::string_view bytes, bool closeSending = false,
                                  std::chrono::milliseconds dialLimit = std::chrono::seconds(15));
  // One command line out, exactly one response line back.
  Result<protocol::Response> exchange(Phone& phone, const protocol::Command& command,
                                      std::chrono::milliseconds dialLimit = std::chrono::seconds(15));

  state::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  tunnelnet::testing::TestRelay relay_;
  LogLines logs_;
  std::chrono::milliseconds exchangeLimit_{5000};
  std::chrono::milliseconds disconnectDelay_{1500};
  std::unique_ptr<tunnel::Server> server_;
  std::vector<std::unique_ptr<Phone>> phones_;
  // The bounds of the server's replay cache.
  protocol::ReplayLimits replayLimits_;
  // The TCP settings of every phone started from now on.
  tunnelnet::netstack::TcpConfig phoneTcp_;
  // Told when a phone unpaired itself (set before startServer).
  std::function<void()> phoneRemoved_;
  // Changes the server's settings last (set before startServer): its relay client's timings
  // or dialer, say.
  std::function<void(tunnel::ServerSettings&)> tuneSettings_;
  // The tunnel address rule of the bridge and of every phone; empty: the real one.
  std::function<std::uint32_t(const tunnelnet::NodePublicKey&)> addressFor_;
};

// Reads until the peer closes; a reset or a deadline is an error.
Result<std::string> readToEnd(tunnelnet::Connection& conn);

}  // namespace velon::tunnel::testing
