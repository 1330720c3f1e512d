// `service install` of the real program under Wine, where net succeeds without making the
// users group: the real service manager starts the real program as the service, which answers
// through the control API on the product's port, until `service uninstall --purge`.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/file.h"
#include "control/api.h"
#include "control/client.h"
#include "platform/process.h"
#include "service/fake_platform.h"
#include "state/control_token.h"
#include "state/support.h"

namespace velon::cli {
namespace {

using namespace std::chrono_literals;
using state::testing::ScopedEnv;
using state::testing::TempDir;

// velon-companion.exe, copied beside this test program by the build.
std::string companionProgram() {
  auto self = service::runningExecutable();
  if (!self) return {};
  return pathToUtf8(pathFromUtf8(*self).parent_path() / "velon-companion.exe");
}

class ServiceUnderWine : public ::testing::Test {
 protected:
  void SetUp() override { service::testing::waitForQuietServiceManager(); }
  void TearDown() override {
    // Whatever a failed test left installed goes, so that later tests find no service.
    (void)platform::runProcess(companionProgram(), {"--config-dir", stateDir_, "service", "uninstall", "--purge"},
                               120s);
  }

  platform::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config-dir", stateDir_});
    auto ran = platform::runProcess(companionProgram(), args, 120s);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : platform::ProcessResult{-1, false, ""};
  }
  // Runs the command until its output holds the text; the last output.
  std::string runUntil(const std::vector<std::string>& args, const std::string& text,
                       std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    while (std::chrono::steady_clock::now() < deadline) {
      output = run(args).output;
      if (output.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    return output;
  }

  TempDir root_;
  ScopedEnv programFiles_{"ProgramFiles", root_.text("Program Files")};
  ScopedEnv sudoUser_{"SUDO_USER", std::nullopt};
  std::string stateDir_ = root_.text("ProgramData\\Velon Companion");
};

TEST_F(ServiceUnderWine, InstallRunsTheBridgeWithoutTheGroupAndPurgeLeavesNothing) {
  ASSERT_TRUE(std::filesystem::exists(pathFromUtf8(companionProgram()))) << companionProgram();
  platform::ProcessResult installed = run({"service", "install"});
  EXPECT_EQ(installed.exitCode, 0) << installed.output;
  // Wine's own notes may come first.
  EXPECT_TRUE(std::regex_search(installed.output,
                                std::regex("(^|\n)Windows did not create the Velon Companion Users group; only "
                                           "administrators(, [^\n]+)? and accounts that already had access can use the "
                                           "bridge\\.\n"
                                           // Wine's firewall lists no rules; the PATH gets the folder.
                                           "Couldn't set up Windows Firewall for Velon Companion \\([^\n]*\n"
                                           "Added [^\n]* to the system PATH: new consoles find velon-companion\\.\n"
                                           "Velon Companion service installed and started\\.\n$")))
      << installed.output;

  // The service's bridge answers through the control API with the token of its directory. Wine
  // names no owner for any socket, so the commands send it no token (the Linux runs cover them
  // with a bridge that answers); a client told that the one holder of the port is LocalSystem,
  // which the service runs as, is answered.
  control::ListenerTrust service{
      .accounts = {platform::systemAccount()},
      .listeners = [](std::uint16_t port, platform::FindProcesses find) -> Result<std::vector<platform::ListeningSocket>> {
        auto sockets = VELON_TRY(platform::listeningSockets(port, find));
        for (platform::ListeningSocket& socket : sockets) {
          if (socket.pid == 0) socket.account = platform::systemAccount();
        }
        return sockets;
      }};
  Result<control::Status> status = fail("not asked");
  for (auto until = std::chrono::steady_clock::now() + 60s; !status && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    auto token = state::ReadControlToken(stateDir_);
    if (!token) {
      status = fail(token.error());
      continue;
    }
    status = control::Client(*token, service).GetStatus(Context::background().withTimeout(10s));
  }
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(status->name.empty());
  EXPECT_TRUE(status->clients.empty());
  platform::ProcessResult refused = run({"revoke", "tablet"});
  EXPECT_EQ(refused.exitCode, 1);
  // Wine's own notes may come first.
  EXPECT_TRUE(refused.output.ends_with("Error: port 20390 is held by a program that can't be identified; stop it and "
                                       "start Velon Companion again\n"))
      << refused.output;
  EXPECT_EQ(runUntil({"service", "status"}, "Service: running\n"), "Service: running\n");

  platform::ProcessResult purged = run({"service", "uninstall", "--purge"});
  EXPECT_EQ(purged.exitCode, 0) << purged.output;
  EXPECT_EQ(purged.output, "Velon Companion was removed, along with its identity, paired phones and logs.\n");
  EXPECT_EQ(run({"service", "status"}).output, "Service: not installed\n");
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stateDir_)));
  EXPECT_EQ(run({"status"}).exitCode, 1) << "no state directory, no token";
}

}  // namespace
}  // namespace velon::cli
