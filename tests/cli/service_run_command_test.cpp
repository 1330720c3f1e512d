/*
 * Drives the service-run command with a substitute bridge, so its choice of log output, opening of
 * the store and reporting of errors are checked without a service manager or network. Each test
 * points configDir at a temporary directory, builds a command around its own bridge callback and
 * calls run with a captured log. The callback records what it was given, which shows both whether
 * the command got that far and what it passed on.
 */
#include "apps/velon-companion/service_run_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "state/support.h"

namespace velon::cli {
namespace {

using state::testing::TempDir;

// Collects the log lines of a run.
struct CapturedLog {
  // Shared with the callback in the logger, which holds its own copy of the pointer, so a logger
  // that outlives this struct still writes to valid memory. Lines are appended without a
  // separator: the line feed in an expected text comes from the logger.
  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  Logger logger() const {
    return Logger([l = lines](std::string_view line) { *l += line; }, LogLevel::Info);
  }
};

// Filled in by the bridge callback. The flag tells a bridge that never ran from one that was
// handed empty strings.
struct Seen {
  bool called = false;
  std::string dir;
  std::string name;
};

TEST(ServiceRunCommand, FromAConsoleRunsTheBridgeWithTheStoreAndLogsToStandardOutput) {
  struct Case {
    const char* name;
    Status result;
    std::string logged;  // "" when nothing is logged
  };
  const Case cases[] = {
      {"bridge stops cleanly", {}, ""},
      {"bridge fails", fail("listen on port 20388: address in use"),
       "level=ERROR msg=\"Velon Companion stopped\" error=\"listen on port 20388: address in use\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Seen seen;
    Command command = serviceRunCommand([&](const Context& ctx, const std::shared_ptr<state::Store>& store,
                                            const Logger&, const options& opts) -> Status {
      seen = {true, store->Directory(), opts.name};
      ctx.cancel();  // as Ctrl+C would
      return c.result;
    });
    ASSERT_EQ(command.name, "service-run");
    ASSERT_EQ(command.logOutput, LogOutput::ChosenByCommand);
    options opts;
    opts.configDir = dir.text();
    opts.name = "Study PC";
    // Not started by the service manager: standard output.
    auto sink = command.chooseLogOutput(opts);
    ASSERT_TRUE(sink) << sink.error().text();
    ::testing::internal::CaptureStdout();
    (*sink)("a line\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a line\n");

    CapturedLog log;
    std::ostringstream out;
    // The context must be cancellable here because the bridge callback cancels it; the tests below
    // pass the plain background context, as nothing in them cancels.
    Status ran = command.run(Invocation{Context::background().withCancel(), log.logger(), opts, {}, out});
    EXPECT_EQ(ran.has_value(), c.result.has_value());
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.dir, dir.text());
    EXPECT_EQ(seen.name, "Study PC");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "state.json")) << "the store was opened";
    if (c.logged.empty()) {
      EXPECT_EQ(*log.lines, "");
    } else {
      // Only the end is compared, which leaves open what the logger puts before the level. A clean
      // stop is held to more: the log must stay entirely empty.
      EXPECT_TRUE(log.lines->ends_with(c.logged)) << *log.lines;
    }
  }
}

TEST(ServiceRunCommand, AStoreThatCannotOpenStopsBeforeTheBridge) {
  TempDir dir;
  // A regular file at the path given as configDir makes opening the store fail, since no state
  // directory can exist there.
  state::testing::writeText(dir.path() / "file", "not a folder");
  bool called = false;
  Command command = serviceRunCommand([&](auto&&...) -> Status {
    called = true;
    return {};
  });
  options opts;
  opts.configDir = dir.text("file");
  CapturedLog log;
  std::ostringstream out;
  Status ran = command.run(Invocation{Context::background(), log.logger(), opts, {}, out});
  ASSERT_FALSE(ran);
  EXPECT_FALSE(called);
  // The search stops at "error=" because the text after it comes from the failed open and is not
  // pinned here.
  EXPECT_NE(log.lines->find("level=ERROR msg=\"Velon Companion couldn't start\" error="), std::string::npos) << *log.lines;
}

TEST(ServiceRunCommand, WithoutABridgeRuntimeItSaysSo) {
  TempDir dir;
  Command command = serviceRunCommand(noBridgeRuntime);
  options opts;
  opts.configDir = dir.text();
  CapturedLog log;
  std::ostringstream out;
  Status ran = command.run(Invocation{Context::background(), log.logger(), opts, {}, out});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "this build of velon-companion has no bridge runtime");
}

}  // namespace
}  // namespace velon::cli
