/*
 * Checks how a command line turns into a command with options, and how run finds that command in a
 * table. parseArguments is tested for the split between options and command arguments and for
 * defaults taken from the environment. Dispatch is tested with a table holding one recording
 * command, while help and version go through the real commandTable. The fixture clears the
 * variables that supply defaults before a test, and its ScopedEnv puts them back afterwards.
 */
#include "apps/velon-companion/entry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/env.h"

namespace velon::cli {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setEnv(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetEnv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      // An empty optional means the variable was not set before, so it is removed again instead of
      // being left as an empty string.
      if (value) {
        setEnv(name, *value);
      } else {
        unsetEnv(name);
      }
    }
  }

 private:
  void remember(const std::string& name) {
    for (auto& s : saved_) {
      // Only the first value seen is kept. SetUp unsets a name and a test may then set it twice;
      // restoring either later value would leak the test's own setting into the next one.
      if (s.first == name) return;
    }
    saved_.emplace_back(name, getEnv(name));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"VELON_COMPANION_NAME", "VELON_COMPANION_REGION_ID", "VELON_COMPANION_RELAY_REGION"}) {
      env_.unset(n);
    }
  }
  // diagnostics_ gathers the text of every parse in a test; it is not cleared between calls.
  Result<ParsedArguments> parse(std::vector<std::string> args) { return parseArguments(args, diagnostics_); }
  ScopedEnv env_;
  std::ostringstream diagnostics_;
};

TEST_F(EntryTest, NoArgumentsRunsTheBridge) {
  auto p = parse({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, "run");
  EXPECT_TRUE(p->rest.empty());
  EXPECT_FALSE(p->opts.debug);

  // Options alone name no command, so run is still the default.
  p = parse({"--debug"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, "run");
  EXPECT_TRUE(p->opts.debug);
}

TEST_F(EntryTest, OptionsAfterTheCommandBelongToIt) {
  auto p = parse({"status", "--debug"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, "status");
  EXPECT_FALSE(p->opts.debug);
  // Option parsing ends at the command word: the same --debug that sets opts.debug in front of it
  // is passed on untouched behind it.
  EXPECT_EQ(p->rest, std::vector<std::string>{"--debug"});
}

TEST_F(EntryTest, EnvironmentGivesDefaultsThatOptionsReplace) {
  env_.set("VELON_COMPANION_NAME", "Study PC");
  env_.set("VELON_COMPANION_REGION_ID", "12");
  env_.set("VELON_COMPANION_RELAY_REGION", "/tmp/region.json");
  auto p = parse({"version"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opts.name, "Study PC");
  EXPECT_EQ(p->opts.regionID, 12);
  EXPECT_EQ(p->opts.relayRegion, "/tmp/region.json");

  // The variables are still set here, so Office and 3 must win over Study PC and 12. Both
  // spellings are covered, the value as the next word and after an equals sign.
  p = parse({"--name", "Office", "--region-id=3", "version"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opts.name, "Office");
  EXPECT_EQ(p->opts.regionID, 3);
}

TEST_F(EntryTest, EnvIntIsZeroUnlessADecimalInteger) {
  // The entire text must be a number: 4x gives 0, not 4, and a leading space is refused. The
  // 20-digit value doesn't fit 64 bits and gives 0 instead of the nearest limit. A result of 0
  // therefore can't tell a bad value from an unset one.
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{"42", 42}, {"-7", -7}, {"+5", 5}, {"abc", 0}, {"", 0}, {"4x", 0}, {"0x10", 0},
               {"--1", 0}, {"+-1", 0}, {"99999999999999999999", 0}, {" 1", 0}};
  for (const auto& c : cases) {
    env_.set("VELON_COMPANION_REGION_ID", c.value);
    EXPECT_EQ(envInt("VELON_COMPANION_REGION_ID"), c.want) << c.value;
  }
  env_.unset("VELON_COMPANION_REGION_ID");
  EXPECT_EQ(envInt("VELON_COMPANION_REGION_ID"), 0);
}

// The same word abc is tolerated in the environment, where it counts as 0, but stops the parse
// when typed as an option. The option's help text then goes to the diagnostics stream.
TEST_F(EntryTest, BadWordAfterRegionIdIsAParseError) {
  env_.set("VELON_COMPANION_REGION_ID", "abc");
  auto p = parse({"version"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opts.regionID, 0);
  p = parse({"--region-id", "abc", "version"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "invalid value \"abc\" for flag -region-id: parse error");
  EXPECT_NE(diagnostics_.str().find("relay region ID used when choosing a relay region for the first time"),
            std::string::npos);
}

TEST_F(EntryTest, DispatchHandsTheCommandWhatItNeeds) {
  std::vector<std::string> seenArgs;
  bool seenDebug = false;
  bool ctxLive = false;
  // The stub copies what it was given into the locals above, so they can be checked after run
  // returns.
  std::vector<Command> table = {{"pair", [&](const Invocation& in) -> Status {
                                   seenArgs = in.args;
                                   seenDebug = in.opts.debug;
                                   ctxLive = !in.ctx.done();
                                   in.out << "paired\n";
                                   return {};
                                 }}};
  std::ostringstream out, diag;
  ASSERT_TRUE(run({"--debug", "pair", "--x", "y"}, table, out, diag));
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"--x", "y"}));
  EXPECT_TRUE(seenDebug);
  EXPECT_TRUE(ctxLive);
  EXPECT_EQ(out.str(), "paired\n");

  auto r = run({"Pair"}, table, out, diag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown command \"Pair\"");
  // Quotes and backslashes in the word are escaped in the message: the four characters a, quote,
  // b, backslash come back as six between the outer quotes.
  r = run({"a\"b\\"}, table, out, diag);
  EXPECT_EQ(r.error().text(), "unknown command \"a\\\"b\\\\\"");
}

TEST_F(EntryTest, HelpAndVersionWriteTheirTexts) {
  std::ostringstream out, diag;
  ASSERT_TRUE(run({"version"}, commandTable(), out, diag));
  EXPECT_EQ(out.str(), "2.0.2\n");
  out.str("");
  ASSERT_TRUE(run({"help"}, commandTable(), out, diag));
  EXPECT_EQ(out.str(), kUsage);
  // Help that was asked for is normal output, so nothing may land on the diagnostics stream.
  EXPECT_TRUE(diag.str().empty());
}

}  // namespace
}  // namespace velon::cli
