// The update command: what it prints and when it restarts the service.

#include "apps/velon-companion/update_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "release_test_server.h"
#include "state/support.h"
#include "updater/release.h"

#ifndef _WIN32
#include "service/fake_platform.h"
#endif

namespace velon::cli {
namespace {

using state::testing::TempDir;
using updater::testing::releaseServer;

#ifndef _WIN32
// The cases share one folder, so the staged path can be worked out once, and the last case stages
// over the file the one before it left.
TEST(UpdateCommand, PrintsTheVersionsAndRestartsOnlyAfterStaging) {
  NEED_RELEASE_SERVER();
  struct Case {
    const char* scenario;
    std::string printed;
    bool restarted;
  };
  TempDir dir;
  std::string staged = updater::stagedPath(dir.text("velon-companion.exe"));
  const Case cases[] = {
      {"vprefix", "Current: 2.0.2\nLatest: 2.0.2\nalready up to date\n", false},
      {"newer",
       "Current: 2.0.2\nLatest: 2.1.0\nverified update staged at " + staged +
           "; stop the service and replace the existing executable\n",
       true},
      // The release server's version text cannot drive the terminal.
      {"controls",
       "Current: 2.0.2\nLatest: 2.1.0\\x1b]0;owned\\a\nverified update staged at " + staged +
           "; stop the service and replace the existing executable\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A new machine for each case starts with an empty call list, so the count below belongs to
    // this case alone.
    service::testing::LinuxMachine m;
    state::testing::writeText(m.unitPath(), "[Unit]\n");  // installed
    updater::UpdateOptions options = updater::testing::optionsFor(releaseServer().url(c.scenario), dir);
    std::ostringstream out;
    ASSERT_TRUE(runUpdate(Context::background().withTimeout(std::chrono::seconds(60)), out, m.manager(), options));
    EXPECT_EQ(out.str(), c.printed);
    // A staged update makes exactly one recorded systemctl call; an up-to-date run makes none,
    // even though the unit file is present.
    EXPECT_EQ(m.systemctl->calls.size(), c.restarted ? 1u : 0u);
  }
}
#endif

TEST(UpdateCommand, AFailureIsReturnedAndNothingPrinted) {
  NEED_RELEASE_SERVER();
  TempDir dir;
  std::ostringstream out;
  // The service manager gets a stream of its own, so anything it writes there cannot be mistaken
  // for the command's output.
  std::ostringstream messages;
  auto ran = runUpdate(Context::background().withTimeout(std::chrono::seconds(60)), out,
                       service::Manager::system(messages),
                       updater::testing::optionsFor(releaseServer().url("mismatch"), dir));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "update checksum did not match SHA256SUMS");
  // An empty output shows that even the "Current:" and "Latest:" lines wait until the update has
  // succeeded.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velon::cli
