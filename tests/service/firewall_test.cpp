// The bridge's Windows Firewall rules as handed to the firewall. Wine's firewall takes rules
// and reads none back (its netsh is a stub), so what Windows gets is checked here through a
// firewall of the test's own.

#include "service/firewall.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_platform.h"

namespace velon::service {
namespace {

using testing::FakeFirewall;

// The check's test below spells this same path in other letter case and expects it to pass as the
// same program, so the two must change together.
constexpr char kProgram[] = "C:\\Program Files\\Velon Companion\\velon-companion.exe";

TEST(FirewallRules, ThePhonesPortsFromTheLocalSubnetOnEveryProfile) {
  auto rules = bridgeFirewallRules(kProgram);
  // Fatal on a wrong count, because the loop below indexes wants by the position in rules and a
  // fourth rule would read past the table's end.
  ASSERT_EQ(rules.size(), 3u);
  struct Want {
    const char* name;
    int protocol;
    const char* port;
    const char* purpose;
  };
  // Rows stand in the order bridgeFirewallRules returns its rules, since the two are compared by
  // index. 6 and 17 are the IP protocol numbers of TCP and UDP.
  const Want wants[] = {
      {"Velon Companion (TCP 20388)", 6, "20388", "TCP 20388 (network scans)"},
      {"Velon Companion (UDP 20388)", 17, "20388", "UDP 20388 (power commands)"},
      {"Velon Companion (TCP 20389)", 6, "20389", "TCP 20389 (pairing)"},
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    const FirewallRule& r = rules[i];
    EXPECT_EQ(r.name, wants[i].name);
    EXPECT_EQ(r.protocol, wants[i].protocol);
    EXPECT_EQ(r.localPorts, wants[i].port);
    EXPECT_EQ(r.purpose, wants[i].purpose);
    EXPECT_EQ(r.program, kProgram);
    EXPECT_EQ(r.remoteAddresses, "LocalSubnet");
    EXPECT_EQ(r.profiles, 0x7FFFFFFF);  // NET_FW_PROFILE2_ALL: public networks too
    EXPECT_TRUE(r.inbound);
    EXPECT_TRUE(r.allow);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.grouping, "Velon Companion");
  }
}

TEST(FirewallRules, AddedOnceAndNotAgainOverAnEarlierInstall) {
  FakeFirewall firewall;
  auto wanted = bridgeFirewallRules(kProgram);
  auto first = applyFirewallRules(firewall, wanted);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 3u);
  // Whole rules are compared, in order: the fake appends on add, so this holds only if they were
  // added as they stand in wanted.
  EXPECT_EQ(firewall.rules, wanted);
  std::ostringstream out;
  reportAddedRules(out, *first);
  EXPECT_EQ(out.str(),
            "Windows Firewall now lets in from the local network: TCP 20388 (network scans), UDP 20388 (power "
            "commands) and TCP 20389 (pairing).\n");

  // The first run recorded three adds. With the record cleared, an empty list after the second run
  // shows that it neither removed nor added anything.
  firewall.calls.clear();
  auto again = applyFirewallRules(firewall, wanted);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(firewall.calls.empty());
  EXPECT_EQ(firewall.rules.size(), 3u);
  std::ostringstream quiet;
  // An empty list of added rules prints nothing, so a repeated install stays silent about the
  // firewall.
  reportAddedRules(quiet, *again);
  EXPECT_EQ(quiet.str(), "");
}

TEST(FirewallRules, ARuleThatDiffersOrIsThereTwiceIsReplacedAndAStaleOneGoes) {
  auto wanted = bridgeFirewallRules(kProgram);
  FakeFirewall firewall;
  FirewallRule off = wanted[0];
  off.enabled = false;
  FirewallRule wide = wanted[1];
  wide.remoteAddresses = "*";
  FirewallRule stale = wanted[2];
  stale.name = "Velon Companion (TCP 20390)";
  FirewallRule someoneElses = wanted[2];
  someoneElses.grouping = "Another Program";
  someoneElses.name = "Another Program";
  // Two rules differ from the wanted ones in one field each, one matches but is held twice, one
  // has the right grouping under a name that is no longer wanted, and the last differs from a
  // wanted rule in name and grouping only.
  firewall.rules = {off, wide, wanted[2], wanted[2], stale, someoneElses};

  auto added = applyFirewallRules(firewall, wanted);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->size(), 3u);
  // Wanted rules are settled one after the other, removals before the add, and stale names go
  // last. The name held twice needs two removals, because remove takes away one rule per call.
  EXPECT_EQ(firewall.calls, (std::vector<std::string>{
                                "remove Velon Companion (TCP 20388)", "add Velon Companion (TCP 20388)",
                                "remove Velon Companion (UDP 20388)", "add Velon Companion (UDP 20388)",
                                "remove Velon Companion (TCP 20389)", "remove Velon Companion (TCP 20389)",
                                "add Velon Companion (TCP 20389)", "remove Velon Companion (TCP 20390)"}));
  // The foreign rule was last of six and is now first: everything before it was removed, and each
  // add went to the end.
  std::vector<FirewallRule> expected = {someoneElses, wanted[0], wanted[1], wanted[2]};
  EXPECT_EQ(firewall.rules, expected);
}

TEST(FirewallRules, AFirewallThatCannotBeChangedIsReportedWithWhatToAllow) {
  FakeFirewall firewall;
  firewall.cannotList = Error("the firewall service is not running");
  auto wanted = bridgeFirewallRules(kProgram);
  auto added = applyFirewallRules(firewall, wanted);
  ASSERT_FALSE(added);
  // The firewall's own reason is kept, with the failed step put in front of it.
  EXPECT_EQ(added.error().text(), "read Windows Firewall rules: the firewall service is not running");
  std::ostringstream out;
  // The advice is built from the wanted rules, their purposes and program path, so it can be given
  // even though nothing could be read from the firewall.
  reportRulesNotAdded(out, added.error(), wanted);
  EXPECT_EQ(out.str(),
            "Couldn't set up Windows Firewall for Velon Companion (read Windows Firewall rules: the firewall service is "
            "not running). If a firewall is on, allow TCP 20388 (network scans), UDP 20388 (power commands) and TCP "
            "20389 (pairing) from the local network to " + std::string(kProgram) + ".\n");

  // This firewall can be listed and is empty, so the failure comes from the first add, and the
  // error names that rule.
  FakeFirewall refusing;
  refusing.cannotAdd = Error("access is denied");
  auto refused = applyFirewallRules(refusing, wanted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "add Windows Firewall rule Velon Companion (TCP 20388): access is denied");
}

TEST(FirewallRules, UninstallRemovesEveryRuleOfTheGroupOnly) {
  FakeFirewall firewall;
  auto wanted = bridgeFirewallRules(kProgram);
  FirewallRule other = wanted[0];
  other.grouping = other.name = "Another Program";
  // Four of these five are in the group, one of them twice. The fifth shares ports, program and
  // protocol with the first and must stay for its name and grouping alone.
  firewall.rules = {wanted[0], wanted[1], wanted[2], wanted[2], other};
  auto removed = removeFirewallRules(firewall, wanted);
  ASSERT_TRUE(removed) << removed.error().text();
  // Counts rules and not names: three names, one of them held twice, give 4.
  EXPECT_EQ(*removed, 4);
  EXPECT_EQ(firewall.rules, std::vector<FirewallRule>{other});
  // Removing when nothing of the group is left succeeds with 0, so an uninstall can be repeated.
  auto none = removeFirewallRules(firewall, wanted);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST(FirewallRules, AFirewallThatListsNothingIsAskedToRemoveTheKnownRulesByName) {
  FakeFirewall firewall;
  auto wanted = bridgeFirewallRules(kProgram);
  firewall.rules = wanted;
  // Only listing fails here; the fake still removes by name, which is what the fallback depends
  // on.
  firewall.cannotList = Error("Not implemented");
  auto removed = removeFirewallRules(firewall, wanted);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 0) << "how many there were is not known";
  // Without a listing each wanted name is asked for once.
  EXPECT_EQ(firewall.calls, (std::vector<std::string>{"remove Velon Companion (TCP 20388)",
                                                      "remove Velon Companion (UDP 20388)",
                                                      "remove Velon Companion (TCP 20389)"}));
  EXPECT_TRUE(firewall.rules.empty());
}

TEST(FirewallRules, TheCheckNamesRulesThatAreMissingOrTurnedOff) {
  auto wanted = bridgeFirewallRules(kProgram);
  FirewallRule off = wanted[1];
  off.enabled = false;
  FirewallRule otherProgram = wanted[2];
  otherProgram.program = "C:\\Velon\\velon-companion.exe";
  FirewallRule privateOnly = wanted[0];
  // 0x2 is the private profile alone. A rule that leaves out the domain and public networks counts
  // as missing, not as a match.
  privateOnly.profiles = 0x2;
  // Windows may hand the program's path back in other letter case, and the profiles as the
  // three it knows.
  FirewallRule asReadBack = wanted[0];
  asReadBack.program = "c:\\program files\\velon companion\\VELON-COMPANION.EXE";
  // 0x7 is domain (1), private (2) and public (4) together, and has to count as equal to the
  // wanted 0x7FFFFFFF.
  asReadBack.profiles = 0x7;
  struct Case {
    const char* what;
    std::vector<FirewallRule> held;
    std::string error;  // empty: passes
  };
  const std::string advice = "; run velon-companion service install as administrator to add them again";
  // Missing rules are named before those turned off, whatever their order in wanted: in the fourth
  // case UDP 20388 comes earlier in the list but later in the message. A rule for another program
  // counts as missing.
  const Case cases[] = {
      {"all there", wanted, ""},
      {"read back in Windows' own form", {asReadBack, wanted[1], wanted[2]}, ""},
      {"none", {}, "missing for TCP 20388 (network scans), UDP 20388 (power commands) and TCP 20389 (pairing)" + advice},
      {"one turned off, one for another program",
       {wanted[0], off, otherProgram},
       "missing for TCP 20389 (pairing), turned off for UDP 20388 (power commands)" + advice},
      {"private networks only", {privateOnly, wanted[1], wanted[2]}, "missing for TCP 20388 (network scans)" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirewall firewall;
    firewall.rules = c.held;
    Status checked = checkFirewallRules(firewall, wanted);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velon::service
