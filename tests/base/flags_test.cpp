/*
 * Checks command-line parsing through one helper that registers a text, a switch and a number,
 * parses the arguments and returns everything observable. Options are stored through pointers as
 * they are read, while the arguments left over come back as the result. Errors and help also write
 * a listing to the stream, which is compared with the returned error. The last test registers its
 * own options to look at the listing alone.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velon {
namespace {

// The initial values double as the defaults: "env-name" reappears in the listing.
struct Parsed {
  std::string name = "env-name";
  bool debug = false;
  std::int64_t region = 0;
  Result<std::vector<std::string>> rest;
  std::string output;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  std::ostringstream out;
  FlagSet flags("velon-companion", out);
  // The FlagSet stores through pointers into p, so p has to outlive the parse; it is returned only
  // afterwards.
  flags.addString("name", &p.name, "name shown in Velon for this computer");
  flags.addBool("debug", &p.debug, "enable debug logging");
  flags.addInt("region-id", &p.region, "relay region ID");
  p.rest = flags.parse(args);
  p.output = out.str();
  return p;
}

TEST(Flags, AcceptsBothDashFormsAndBothValueForms) {
  // Parsing stops at the first argument that isn't an option. "--debug=false" comes after
  // "status", so it is handed back unread and debug stays true.
  auto p = parse({"-name", "a", "--region-id=7", "--debug", "status", "--debug=false"});
  ASSERT_TRUE(p.rest);
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.region, 7);
  EXPECT_TRUE(p.debug);
  EXPECT_EQ(*p.rest, (std::vector<std::string>{"status", "--debug=false"}));

  // The value starts after the first "=", so it may contain another. A "--" ends the options and
  // is itself dropped.
  p = parse({"--name=b=c", "--debug=false", "--", "-x"});
  ASSERT_TRUE(p.rest);
  EXPECT_EQ(p.name, "b=c");
  EXPECT_FALSE(p.debug);
  EXPECT_EQ(*p.rest, (std::vector<std::string>{"-x"}));

  p = parse({"--debug", "false"});  // a boolean takes no separate value
  EXPECT_TRUE(p.debug);
  EXPECT_EQ(*p.rest, (std::vector<std::string>{"false"}));

  // A lone dash is an ordinary argument: it ends the options but is kept.
  p = parse({"-", "x"});
  EXPECT_EQ(*p.rest, (std::vector<std::string>{"-", "x"}));
}

TEST(Flags, BadOptionsComplainAndListEveryOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--region-id", "x"}, "invalid value \"x\" for flag -region-id: parse error"},
      {{"--region-id=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -region-id: value out of range"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // Options are listed by name, not in the order they were registered. Only name shows a default,
  // since the other two start at false and 0.
  const std::string listing =
      "Usage of velon-companion:\n"
      "  -debug\n    \tenable debug logging\n"
      "  -name string\n    \tname shown in Velon for this computer (default \"env-name\")\n"
      "  -region-id int\n    \trelay region ID\n";
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.rest) << c.error;
    EXPECT_EQ(p.rest.error().text(), c.error);
    EXPECT_EQ(p.output, c.error + "\n" + listing);
  }
}

TEST(Flags, HelpPrintsListingAndReturnsHelpError) {
  // These spellings work without being registered. Unlike a bad option, help prints no error line
  // before the listing.
  for (std::string h : {"-h", "--help", "-help"}) {
    auto p = parse({h, "version"});
    ASSERT_FALSE(p.rest);
    EXPECT_TRUE(is(p.rest.error(), kHelpRequested));
    EXPECT_EQ(p.rest.error().text(), "flag: help requested");
    EXPECT_TRUE(p.output.starts_with("Usage of velon-companion:\n  -debug\n"));
  }
}

TEST(Flags, IntegersInEveryPrefixForm) {
  // A leading 0 means octal, so "010" is 8. Underscores may stand between digits or after a
  // prefix: "0x_ff" is 255.
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"42", 42}, {"-3", -3}, {"0x1f", 31}, {"010", 8},    {"0b101", 5},
               {"0", 0},   {"+5", 5},   {"1_000", 1000}, {"0x_ff", 255}, {"-2_5", -25}};
  for (const auto& c : cases) {
    auto p = parse({"--region-id", c.text});
    ASSERT_TRUE(p.rest) << c.text;
    EXPECT_EQ(p.region, c.want) << c.text;
  }
  // Underscores at either end or doubled, a prefix without digits, an exponent and a second sign
  // are refused. "--1" is read as the value here, not as another option.
  for (const char* bad : {"_1", "1_", "1__0", "0x", "1e3", "--1"}) {
    EXPECT_FALSE(parse({"--region-id", bad}).rest) << bad;
  }
}

TEST(Flags, ListingLeavesOutOnlyTheZeroOfEachKind) {
  // The text "0" isn't the empty text, so its default is shown, while the number 0 is left out.
  std::string zeroText = "0", emptyText;
  bool off = false;
  std::int64_t none = 0, some = 3;
  std::ostringstream out;
  FlagSet listed("test", out);
  listed.addString("zero-text", &zeroText, "a text whose default is 0");
  listed.addString("empty-text", &emptyText, "a text without default");
  listed.addBool("off", &off, "a switch");
  listed.addInt("none", &none, "a number without default");
  listed.addInt("some", &some, "a number");
  listed.printUsage();
  std::string text = out.str();
  EXPECT_NE(text.find("a text whose default is 0 (default \"0\")"), std::string::npos) << text;
  EXPECT_NE(text.find("a text without default\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a switch\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a number without default\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a number (default 3)"), std::string::npos) << text;
}

}  // namespace
}  // namespace velon
