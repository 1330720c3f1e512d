// The phone and maintenance commands of the real program under Wine, with the bridge stopped
// and with a bridge running in this process on the product's ports (Remote Bridge off: the
// Linux run covers pairing through a relay).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "apps/velon-companion/bridge_runtime.h"
#include "base/file.h"
#include "control/api.h"
#include "platform/process.h"
#include "platform/tcp_listeners.h"
#include "service/executable.h"
#include "state/settings.h"
#include "state/store.h"
#include "state/support.h"
#include "tunnelnet_endpoint/netns.h"

namespace velon::cli {
namespace {

using namespace std::chrono_literals;

// velon-companion.exe, copied beside this test program by the build.
std::string companionProgram() {
  auto self = service::runningExecutable();
  if (!self) return {};
  return pathToUtf8(pathFromUtf8(*self).parent_path() / "velon-companion.exe");
}

class BridgeProgramUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    ASSERT_TRUE(std::filesystem::exists(pathFromUtf8(companionProgram()))) << companionProgram();
  }

  platform::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config-dir", dir_});
    auto ran = platform::runProcess(companionProgram(), args, 60s);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : platform::ProcessResult{-1, false, ""};
  }
  // Wine may put notes of its own before the program's output; they end in a line feed.
  static bool outputMatches(const std::string& output, const std::string& pattern) {
    return std::regex_search(output, std::regex("(^|\n)" + pattern + "$"));
  }

  state::testing::TempDir tmp_;
  std::string dir_ = tmp_.text("state");
};

TEST_F(BridgeProgramUnderWine, PhonesRevokeStatusAndResetWithTheBridgeStopped) {
  {
    auto store = state::Store::Open(dir_, "Study PC");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'a'), {}, "Pixel", now(), kZeroTime}));
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'b'), {}, "pixel", now(), kZeroTime}));
  }
  const std::string dir = std::regex_replace(dir_, std::regex("[\\\\.]"), "\\$&");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a regular expression
  };
  const Case cases[] = {
      {{"status"}, 0, "State: " + dir + "\nRunning: no\n"},
      {{"phones"}, 0, "Pixel {19} a{12}  paired [-0-9]{10} [0-9:]{5}\npixel {19} b{12}  paired [-0-9]{10} [0-9:]{5}\n"},
      {{"revoke", "PIXEL"}, 1, "Error: \"PIXEL\" matches 2 phones; use the key shown by velon-companion phones\n"},
      {{"revoke", "bbbbbb"}, 0, "Revoked pixel\\. It can no longer reach this bridge\\.\n"},
      {{"phones"}, 0, "Pixel {19} a{12}  paired [-0-9]{10} [0-9:]{5}\n"},
      {{"pair", "--address", "8.8.8.8"}, 1, "Error: \"8\\.8\\.8\\.8\" isn't a local IPv4 address, such as 192\\.168\\.1\\.20\n"},
      {{"pair"}, 1, "Error: Remote Bridge is off; turn it on with: sudo velon-companion config set remote-bridge on\n"},
      {{"diagnostics"}, 1,
       "\\[ OK \\] bridge state\n\\[ OK \\] state file permissions\n\\[ OK \\] bridge identity key\n"
       "(\\[ OK \\]|\\[FAIL\\]) local network address[^\n]*\n"
       // Wine's firewall reads no rules back, so the check cannot find the bridge's.
       "\\[FAIL\\] firewall rules: read Windows Firewall rules: [^\n]*\n\\[ OK \\] control token\n"
       "\\[FAIL\\] bridge running: Velon Companion isn't running\n\\[ OK \\] paired phones\n"
       "Error: [23] diagnostic check\\(s\\) failed\n"},
      {{"reset", "--force"}, 0, "Bridge identity and paired phones deleted\\. Phones must pair again\\.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    platform::ProcessResult ran = run(c.args);
    EXPECT_EQ(ran.exitCode, c.status);
    EXPECT_TRUE(outputMatches(ran.output, c.output)) << ran.output;
  }
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(dir_) / "state.json"));
}

// Wine keeps every socket in its server process and names no owner for any, so the commands
// cannot tell the bridge in this process from any other program on its port: they send it no
// token and say so. (On Windows the system names the owner; the Linux run covers the commands
// going through the control API.)
TEST_F(BridgeProgramUnderWine, WithTheBridgeRunningTheCommandsSendNoTokenToAHolderWineCannotName) {
  std::shared_ptr<state::Store> store;
  {
    auto opened = state::Store::Open(dir_, "Study PC");
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
  }
  const std::string tablet = "nodekey:" + std::string(64, 'c');
  ASSERT_TRUE(store->AddClient({tablet, {}, "Tablet", now(), kZeroTime}));
  Context running = Context::background().withCancel();
  options opts;
  opts.configDir = dir_;
  BridgeSettings settings;
  settings.shutdownGrace = 2s;
  auto bridge = std::async(std::launch::async,
                           [&] { return runBridgeWith(running, store, Logger::discard(), opts, settings); });
  struct Stop {
    Context& running;
    ~Stop() { running.cancel(); }
  } stop{running};

  const std::string refusal =
      "port 20390 is held by a program that can't be identified; stop it and start Velon Companion again";
  // Ready once its port shows in the system's table (which Wine does fill, owners aside).
  for (int i = 0; i < 1000; ++i) {
    auto sockets = platform::listeningSockets(control::kPort, platform::FindProcesses::No);
    if (sockets && !sockets->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  platform::ProcessResult revoke = run({"revoke", "tablet"});
  EXPECT_EQ(revoke.exitCode, 1);
  EXPECT_TRUE(outputMatches(revoke.output, "Error: " + refusal + "\n")) << revoke.output;
  EXPECT_TRUE(store->HasClient(tablet));
  // Nor can reset tell that it is no bridge: it leaves the state alone.
  platform::ProcessResult reset = run({"reset", "--force"});
  EXPECT_EQ(reset.exitCode, 1);
  EXPECT_TRUE(outputMatches(reset.output, "Error: " + refusal + "\n")) << reset.output;
  EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(dir_) / "state.json"));

  // A holder it cannot trust is no bridge that is not running: said as the refusal it is.
  const std::string dir = std::regex_replace(dir_, std::regex("[\\\\.]"), "\\$&");
  platform::ProcessResult status = run({"status"});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_TRUE(outputMatches(status.output, "State: " + dir + "\nError: " + refusal + "\n")) << status.output;

  platform::ProcessResult diagnostics = run({"diagnostics"});
  EXPECT_EQ(diagnostics.exitCode, 1);
  EXPECT_TRUE(outputMatches(diagnostics.output, "\\[ OK \\] control token\n\\[FAIL\\] bridge running: " + refusal +
                                                    "\n\\[ OK \\] paired phones\nError: [23] diagnostic check\\(s\\) failed\n"))
      << diagnostics.output;

  running.cancel();
  ASSERT_EQ(bridge.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(bridge.get());
  EXPECT_TRUE(outputMatches(run({"status"}).output, "Running: no\n"));
}

}  // namespace
}  // namespace velon::cli
