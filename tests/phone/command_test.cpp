/*
 * Follows a command on the phone's side from the fields a user gives to the sentence that explains
 * the bridge's answer. Built commands are encoded, decoded and passed through a ReplayCache, while
 * the field rules, the splitting of keys and the summaries are tables with exact expected results.
 * No connection is opened and the time is fixed, so apart from the random ids each run sees the
 * same input.
 */
#include "phone/command_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "phone/summary.h"
#include "protocol/replay_cache.h"

namespace velon::phone {
namespace {

using namespace std::chrono_literals;

// The quarter of a second would be lost if the wire form kept whole seconds, and the comparison
// after decoding would then fail.
const Time kNow = Time::fromUnix(1'800'000'000, 250'000'000);

TEST(BuildCommand, IsAVersion2CommandTheBridgeAccepts) {
  struct Case {
    std::string_view action;
    CommandFields fields;
    std::chrono::seconds validity;
  };
  // The validities of 1 and 120 seconds are the two ends of the accepted range. The MAC address
  // appears once with colons and once with dashes, and both must come back as they were written.
  const std::vector<Case> cases = {
      {protocol::kActionInfo, {}, kDefaultValidity},
      {protocol::kActionWake, {.macAddress = "aa:bb:cc:dd:ee:ff", .address = "192.168.1.20", .port = 7}, kDefaultValidity},
      {protocol::kActionStatus, {.address = "192.168.1.20"}, 1s},
      {protocol::kActionCompanion, {.macAddress = "aa-bb-cc-dd-ee-ff", .address = "192.168.1.20", .companionCommand = "sleep"}, 120s},
      {protocol::kActionUnpair, {}, kDefaultValidity},
      {protocol::kActionAuthorizeKeys, {.publicKeys = {"nodekey:" + std::string(64, '1'), "nodekey:" + std::string(64, '2')}}, kDefaultValidity},
  };
  // One cache serves the whole table, so each command is judged after the ones before it, as on a
  // running bridge.
  protocol::ReplayCache bridgeCache;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action));
    auto command = buildCommand(c.action, c.fields, kNow, c.validity);
    ASSERT_TRUE(command) << command.error().text();
    EXPECT_EQ(command->version, 2);
    EXPECT_EQ(command->issuedAt, kNow);
    EXPECT_EQ(command->expiresAt, kNow + c.validity);

    // What goes on the wire reads back the same, and the bridge's own checks let it run.
    auto decoded = protocol::decodeCommand(protocol::encodeCommand(*command));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, *command);
    EXPECT_EQ(decoded->target.macAddress, c.fields.macAddress);
    EXPECT_EQ(decoded->target.address, c.fields.address);
    EXPECT_EQ(decoded->target.port, c.fields.port);
    EXPECT_EQ(decoded->target.companionCommand, c.fields.companionCommand);
    EXPECT_EQ(decoded->publicKeys, c.fields.publicKeys);
    // Half a second after issue lies within even the shortest validity in the table, which is one
    // second.
    auto valid = bridgeCache.Validate(kNow + 500ms, *decoded, "this phone");
    EXPECT_TRUE(valid) << valid.error().text();
  }
}

TEST(BuildCommand, LeavesOutAnEmptyTarget) {
  auto command = buildCommand(protocol::kActionInfo, {}, kNow);
  ASSERT_TRUE(command);
  auto json = parseJson(protocol::encodeCommand(*command));
  ASSERT_TRUE(json);
  // Nothing was given for these members, so they must be absent from the JSON and not present with
  // empty values.
  EXPECT_FALSE(json->contains("target"));
  EXPECT_FALSE(json->contains("publicKeys"));
}

TEST(BuildCommand, GivesEachCommandAFreshUrlSafeId) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto command = buildCommand(protocol::kActionInfo, {}, kNow);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->id.size(), 22u);
    EXPECT_EQ(command->id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ids.insert(command->id);
  }
  // The set keeps equal ids once, so a single repeat would leave fewer than 50.
  EXPECT_EQ(ids.size(), 50u);
}

TEST(BuildCommand, RefusesAValidityTheBridgeWouldNot) {
  // 0 and 121 seconds lie just outside the range on either side, and -1 shows that a negative
  // validity is refused too.
  for (auto validity : {0s, -1s, 121s}) {
    SCOPED_TRACE(validity.count());
    auto command = buildCommand(protocol::kActionInfo, {}, kNow, validity);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().text(), "the validity must be 1 to 120 seconds");
  }
}

TEST(CheckFields, TakesWhatTheActionReadsAndNeeds) {
  const std::string key = "nodekey:" + std::string(64, '1');
  struct Case {
    std::string_view action;
    CommandFields fields;
    std::string error;  // empty: accepted
  };
  // A field left at its default counts as not given. Just presence and the port range are checked
  // here: "m" passes as a MAC address, and 65535 is the last port accepted. authorize_keys may
  // come without keys, since an empty list is how the extra keys are cleared.
  const std::vector<Case> cases = {
      {"info", {}, ""},
      {"info", {.address = "10.0.0.1"}, "info takes no --address"},
      {"info", {.port = 9}, "info takes no --port"},
      {"wake", {.macAddress = "aa:bb:cc:dd:ee:ff"}, ""},
      {"wake", {.macAddress = "aa:bb:cc:dd:ee:ff", .address = "10.0.0.255", .port = 9}, ""},
      {"wake", {.address = "10.0.0.1"}, "wake needs --mac"},
      {"wake", {.macAddress = "m", .companionCommand = "sleep"}, "wake takes no --command"},
      {"wake", {.macAddress = "m", .port = 65536}, "--port must be 0 to 65535"},
      {"wake", {.macAddress = "m", .port = -1}, "--port must be 0 to 65535"},
      {"wake", {.macAddress = "m", .port = 65535}, ""},
      {"status", {.address = "10.0.0.1"}, ""},
      {"status", {}, "status needs --address"},
      {"status", {.macAddress = "m", .address = "10.0.0.1"}, "status takes no --mac"},
      {"companion", {.address = "10.0.0.1", .companionCommand = "lock"}, ""},
      {"companion", {.macAddress = "m", .address = "10.0.0.1", .port = 20388, .companionCommand = "lock"}, ""},
      {"companion", {.address = "10.0.0.1"}, "companion needs --command"},
      {"unpair", {}, ""},
      {"unpair", {.publicKeys = {key}}, "unpair takes no --keys"},
      {"authorize_keys", {}, ""},
      {"authorize_keys", {.publicKeys = {key}}, ""},
      {"authorize_keys", {.address = "10.0.0.1"}, "authorize_keys takes no --address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " -> " + c.error);
    const ActionRule* rule = findAction(c.action);
    // Fatal, because the rule is dereferenced on the next line.
    ASSERT_NE(rule, nullptr);
    auto checked = checkFields(*rule, c.fields);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  // An unknown action gives null, and names are matched with their case, so Info is not info.
  EXPECT_EQ(findAction("reboot"), nullptr);
  EXPECT_EQ(findAction("Info"), nullptr);
}

TEST(SplitKeys, DropsEmptyEntriesAndSpaces) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // A comma at the end leaves an empty entry that is dropped, so " k1 , k2 ," gives k1 and k2. The
  // order is kept.
  const std::vector<Case> cases = {
      {"", {}},
      {",", {}},
      {"k1", {"k1"}},
      {"k1,k2", {"k1", "k2"}},
      {" k1 , k2 ,", {"k1", "k2"}},
      {"k1,,k1", {"k1", "k1"}},  // the bridge decides about duplicates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitKeys(c.text), c.keys);
  }
}

TEST(Summarize, SaysWhatTheAnswerMeans) {
  auto command = [](std::string_view action, CommandFields fields = {}) {
    // value() throws when the command cannot be built, so no case goes on without one. Short keys
    // such as k1 below get through, as building does not check their form.
    return buildCommand(action, fields, kNow).value();
  };
  // Copies the command's id, which an ok answer needs to be believed. The cases about a wrong or
  // missing id change it afterwards.
  auto answer = [](const protocol::Command& c, bool ok = true) {
    protocol::Response r;
    r.version = 2;
    r.id = c.id;
    r.ok = ok;
    return r;
  };
  // The bridge address known from pairing. An info answer that carries a different one adds the
  // sentence about the change.
  const std::string paired = "vt1.paired";

  struct Case {
    std::string label;
    protocol::Command command;
    protocol::Response response;
    bool ok;
    std::string text;
  };
  std::vector<Case> cases;
  {
    auto c = command("info");
    auto r = answer(c);
    r.bridge = protocol::BridgeInfo{"Living Room", "2.0.2", 2, paired};
    cases.push_back({"info", c, r, true, "Bridge \"Living Room\": version 2.0.2, protocol 2."});
    // The response is changed step by step and copied into the table each time, so a case keeps
    // the state it was added with.
    r.bridge->address = "vt1.moved";
    cases.push_back({"info from a moved bridge", c, r, true,
                     "Bridge \"Living Room\": version 2.0.2, protocol 2. Its tunnel address has changed since pairing."});
    // An empty address is taken as no news, so the sentence about a changed address stays away.
    r.bridge->address.clear();
    // The escape byte with [2J would clear a terminal if it were printed raw. A version holding
    // such a byte is therefore shown quoted and escaped, while a plain one such as 2.0.2 appears
    // without quotes.
    r.bridge->version = "2.0\x1b[2J";
    cases.push_back({"info with a hostile version", c, r, true,
                     "Bridge \"Living Room\": version \"2.0\\x1b[2J\", protocol 2."});
  }
  {
    auto c = command("wake", {.macAddress = "aa:bb:cc:dd:ee:ff"});
    cases.push_back({"wake", c, answer(c), true, "The bridge sent the wake packet for aa:bb:cc:dd:ee:ff."});
  }
  {
    auto c = command("status", {.address = "192.168.1.20"});
    auto r = answer(c);
    r.awake = true;
    r.responseTimeMs = 3;
    cases.push_back({"status awake, timed", c, r, true, "192.168.1.20 is awake (answered in 3 ms)."});
    // Without a time the part in brackets is left out, so no made-up 0 ms appears.
    r.responseTimeMs.reset();
    cases.push_back({"status awake", c, r, true, "192.168.1.20 is awake."});
    // A sleeping computer is still a successful answer: ok stays true and just the wording
    // changes.
    r.awake = false;
    cases.push_back({"status asleep", c, r, true, "192.168.1.20 is not answering."});
  }
  {
    auto c = command("companion", {.address = "192.168.1.20", .companionCommand = "sleep"});
    cases.push_back({"companion", c, answer(c), true, "The bridge passed the command \"sleep\" on to 192.168.1.20."});
  }
  {
    auto c = command("unpair");
    cases.push_back({"unpair", c, answer(c), true, "The bridge unpaired this phone."});
  }
  {
    // No keys means clearing, which gets a sentence of its own and not a count of zero.
    auto c = command("authorize_keys");
    cases.push_back({"authorize_keys clearing", c, answer(c), true, "The bridge cleared this phone's extra keys."});
    auto two = command("authorize_keys", {.publicKeys = {"k1", "k2"}});
    cases.push_back({"authorize_keys", two, answer(two), true, "The bridge now accepts 2 extra keys for this phone."});
  }
  {
    auto c = command("status", {.address = "192.168.1.20"});
    auto r = answer(c, false);
    r.code = "command_failed";
    r.error = "probe: no route";
    cases.push_back({"a failed action", c, r, false, "The bridge refused the command: probe: no route (command_failed)."});
    // Built by hand without an id, as a bridge that refuses before reading the command cannot know
    // it. A refusal is believed in this form, while the ok answer without an id further down is
    // not.
    protocol::Response unpaired;
    unpaired.version = 2;
    unpaired.code = "not_paired";
    unpaired.error = "this phone is not paired with the bridge";
    cases.push_back({"a refusal before the command was read", c, unpaired, false,
                     "The bridge refused the command: this phone is not paired with the bridge (not_paired)."});
    auto bare = answer(c, false);
    cases.push_back({"a refusal without code or message", c, bare, false, "The bridge refused the command without saying why."});
    // The bridge said ok, but to a different id, so the verdict must be false: this command may
    // not have run at all.
    auto other = answer(c);
    other.id = "someone-else";
    cases.push_back({"an answer to another command", c, other, false,
                     "The answer is for another command (id \"someone-else\")."});
    auto anonymous = answer(c);
    anonymous.id.clear();
    cases.push_back({"ok without the id", c, anonymous, false, "The bridge answered ok without the command's id."});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Verdict verdict = summarize(c.command, c.response, paired);
    EXPECT_EQ(verdict.ok, c.ok);
    EXPECT_EQ(verdict.text, c.text);
  }
}

}  // namespace
}  // namespace velon::phone
