/*
 * Checks the text form of the stored state: the exact bytes encodeState writes, what decodeState
 * accepts or refuses, and the helpers that work on raw JSON text. fullState() and kGolden are the
 * same record in two forms, so a new or renamed member has to change in both. The larger tests are
 * round trips that decode a text, compare fields, encode again and compare the text. The region is
 * the special part: it is kept as text, so its numbers, escapes and repeated names must come
 * through as written. No test here touches the disk or depends on another.
 */
#include "state/state_json.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "state/json_text.h"

namespace velon::state {
namespace {

using namespace std::chrono;

using testing::at;
using testing::kNodeKey;
using testing::kPhoneA;
using testing::kPhoneA2;
using testing::kPhoneB;
using testing::kPresharedKey;

// Sets every member so that each one shows up in the golden text. The two clients differ on
// purpose: the first has an extra key and a last-seen time, the second has neither, which covers
// the members that are left out.
State fullState() {
  State s;
  s.version = 2;
  s.bridgeName = "Büro <PC> & co";
  s.nodeKey = kNodeKey;
  s.presharedKey = kPresharedKey;
  s.region = R"({"RegionID":900,"Nodes":[{"Name":"900a","HostName":"relay.test"}],"Avoid":false})";
  s.controlToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
  s.clients = {
      Client{std::string(kPhoneA), {std::string(kPhoneA2)}, "Anna's phone",
             at("2024-01-02T03:04:05.5Z"), at("2025-06-07T08:09:10.123456789Z")},
      Client{std::string(kPhoneB), {}, "Ben", at("2024-02-03T04:05:06Z"), kZeroTime},
  };
  // A default State has this flag set, and it would then stand for a list that was never filled.
  // Decoding a real array clears it, so it must be cleared here for the two records to match.
  s.clientsNull = false;
  return s;
}

// The exact bytes of state.json for fullState(), the same on every platform.
constexpr std::string_view kGolden = R"({
  "version": 2,
  "bridgeName": "Büro \u003cPC\u003e \u0026 co",
  "nodeKey": "privkey:08a9c4f1e0b7d6c5a4938271605f4e3d2c1b0a99887766554433221100ffee60",
  "presharedKey": "psk:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "region": {
    "RegionID": 900,
    "Nodes": [
      {
        "Name": "900a",
        "HostName": "relay.test"
      }
    ],
    "Avoid": false
  },
  "controlToken": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234",
  "clients": [
    {
      "publicKey": "nodekey:1111111111111111111111111111111111111111111111111111111111111111",
      "extraKeys": [
        "nodekey:2222222222222222222222222222222222222222222222222222222222222222"
      ],
      "name": "Anna's phone",
      "pairedAt": "2024-01-02T03:04:05.5Z",
      "lastSeen": "2025-06-07T08:09:10.123456789Z"
    },
    {
      "publicKey": "nodekey:3333333333333333333333333333333333333333333333333333333333333333",
      "name": "Ben",
      "pairedAt": "2024-02-03T04:05:06Z"
    }
  ]
}
)";

TEST(StateJson, EncodesTheFileFormByteForByte) {
  auto text = encodeState(fullState());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, kGolden);
}

TEST(StateJson, DecodesTheFileFormBack) {
  auto state = decodeState(kGolden);
  ASSERT_TRUE(state) << state.error().text();
  // The slice compared next starts at the region's opening brace. Its end is the first "\n  },"
  // plus 4, which takes in the newline, two spaces and the closing brace but not the comma.
  State expected = fullState();
  // The region comes back as the text found in the file, indentation and all.
  EXPECT_EQ(state->region, kGolden.substr(kGolden.find("{\n    \"RegionID\""),
                                          kGolden.find("\n  },") + 4 - kGolden.find("{\n    \"RegionID\"")));
  // Only the region's layout differs from fullState(), so the compact text is swapped in before
  // whole records are compared. Encoding must then indent it back to the golden bytes.
  state->region = expected.region;
  EXPECT_EQ(*state, expected);
  EXPECT_EQ(encodeState(*state).value(), kGolden);
}

TEST(StateJson, ListNeverFilledIsNullAndEmptiedListIsEmptyArray) {
  State s;
  s.version = 2;
  EXPECT_NE(encodeState(s).value().find("\"clients\": null\n"), std::string::npos);
  // An empty region means there is none, so the member is left out instead of being written as
  // null or an empty string.
  EXPECT_EQ(encodeState(s).value().find("region"), std::string::npos);
  s.clientsNull = false;
  EXPECT_NE(encodeState(s).value().find("\"clients\": []\n"), std::string::npos);

  EXPECT_TRUE(decodeState(R"({"clients": null})").value().clientsNull);
  EXPECT_TRUE(decodeState(R"({})").value().clientsNull);
  State emptied = decodeState(R"({"clients": []})").value();
  EXPECT_FALSE(emptied.clientsNull);
  // The difference between null and [] has to survive reading and writing, not just one encoding.
  EXPECT_NE(encodeState(emptied).value().find("\"clients\": []\n"), std::string::npos);
}

TEST(StateJson, ReadsLeniently) {
  // Member names match in any letter case, so "BridgeName" and "bridgename" count as duplicates of
  // one member.
  auto state = decodeState(R"({"VERSION": 3, "BridgeName": "a", "bridgename": "b",
      "future": {"x": 1}, "clients": [null, {"PUBLICKEY": "k", "extraKeys": null,
      "pairedAt": "2024-01-01T01:00:00+01:00", "lastSeen": "0001-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->version, 3);
  EXPECT_EQ(state->bridgeName, "b");  // the last duplicate wins
  ASSERT_EQ(state->clients.size(), 2u);
  // A null element still takes its place in the list, as a client with default values.
  EXPECT_EQ(state->clients[0], Client{});
  EXPECT_EQ(state->clients[1].publicKey, "k");
  EXPECT_EQ(state->clients[1].pairedAt, at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(state->clients[1].lastSeen, kZeroTime);
  // Unknown members are gone on the next encoding.
  EXPECT_EQ(encodeState(*state).value().find("future"), std::string::npos);
}

// Any RFC 3339 time reads back, and one odd time does not make the whole file unreadable.
TEST(StateJson, TimesOfAnyYearSurviveDecodeAndEncode) {
  // The 1677 and 2262 rows lie one nanosecond outside what a signed 64-bit count of nanoseconds
  // since 1970 can hold. In the 9999 row the tenth fraction digit is cut off, not rounded, since
  // rounding up would reach year 10000. An offset is converted to UTC: 02:00 at +02:00 becomes
  // 00:00Z.
  struct Case {
    std::string_view stored;
    std::string_view written;  // empty: left out (never seen)
  } cases[] = {
      {"1600-01-01T00:00:00Z", "1600-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
      {"2300-06-01T02:00:00.5+02:00", "2300-06-01T00:00:00.5Z"},
      {"9999-12-31T23:59:59.9999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0001-01-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string document = R"({"version": 2, "clients": [{"publicKey": "k", "pairedAt": ")" + std::string(c.stored) +
                           R"(", "lastSeen": ")" + std::string(c.stored) + R"("}]})";
    auto state = decodeState(document);
    ASSERT_TRUE(state) << state.error().text();
    ASSERT_EQ(state->clients.size(), 1u);
    EXPECT_EQ(isZero(state->clients[0].lastSeen), c.written.empty());
    std::string text = encodeState(*state).value();
    // The two times differ when zero: pairedAt is written out as year 1, while lastSeen is left
    // out.
    std::string pairedAt = c.written.empty() ? "0001-01-01T00:00:00Z" : std::string(c.written);
    EXPECT_NE(text.find("\"pairedAt\": \"" + pairedAt + "\""), std::string::npos) << text;
    if (c.written.empty()) {
      EXPECT_EQ(text.find("lastSeen"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\"lastSeen\": \"" + std::string(c.written) + "\""), std::string::npos) << text;
    }
    EXPECT_EQ(decodeState(text).value(), *state);
  }
}

TEST(StateJson, RefusesWhatIsNotAStateRecord) {
  // The first cases are not one complete JSON object; the rest have a member of the wrong type.
  // 2.5 and 99999999999999999999 are valid JSON numbers, but one is no integer and the other does
  // not fit in 64 bits. Year 10000 has a fifth digit, which RFC 3339 has no room for.
  for (std::string_view text : {
           "", " ", "not json", "[]", "2", "{\"version\": 2", "{} {}",
           R"({"version": "2"})", R"({"version": 2.5})", R"({"version": 99999999999999999999})",
           R"({"nodeKey": 7})", R"({"clients": {}})", R"({"clients": [1]})",
           R"({"clients": [{"extraKeys": "x"}]})", R"({"clients": [{"extraKeys": [1]}]})",
           R"({"clients": [{"pairedAt": "yesterday"}]})", R"({"clients": [{"lastSeen": 5}]})",
           R"({"clients": [{"pairedAt": "10000-01-01T00:00:00Z"}]})"}) {
    EXPECT_FALSE(decodeState(text)) << text;
  }
  // Read leniently, null is an empty record.
  auto empty = decodeState("null");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, State{});
  // A byte that is not UTF-8 costs only its character.
  auto lenient = decodeState("{\"bridgeName\": \"a\xc3\"}");
  ASSERT_TRUE(lenient) << lenient.error().text();
  // \xC3 opens a two-byte sequence, but a quote follows. The stray byte becomes U+FFFD (EF BF BD),
  // and the quote still ends the string.
  EXPECT_EQ(lenient->bridgeName, "a\xEF\xBF\xBD");
}

TEST(StateJson, RegionKeepsItsExactText) {
  struct Case {
    std::string_view document;
    std::string_view region;
  };
  const Case cases[] = {
      {R"({"region": {"a" : 1.50, "b": [1e2, "x\"}"]}, "version": 2})",
       R"({"a" : 1.50, "b": [1e2, "x\"}"]})"},
      {R"({"region":42})", "42"},
      {R"({"Region": "text", "REGION": [ ]})", "[ ]"},
      {"\xEF\xBB\xBF{\"region\":\t\"\\u00e9\"\r\n}", "\"\\u00e9\""},
      {R"({"regio\u006e": true})", "true"},
      {R"({"region": {"x": 1}, "region": null})", ""},
      {R"({"region": null})", ""},
      {R"({"other": {"region": 1}})", ""},
  };
  for (const Case& c : cases) {
    auto state = decodeState(c.document);
    ASSERT_TRUE(state) << c.document << ": " << state.error().text();
    EXPECT_EQ(state->region, c.region) << c.document;
  }
}

// Every token of the region survives a read and a write; only its layout follows the file's.
TEST(StateJson, RegionTokensSurviveDecodeAndEncode) {
  // Holds tokens that parsing into doubles would change: 1.50 would lose its zero, the 30-digit
  // integer would be rounded and 1e-400 would become 0. The repeated "Name" would lose its first
  // value in a map.
  constexpr std::string_view kStored =
      "{\"version\":2,\"region\":  {\"Num\":[1e2, 1.50,-0, 1E+2,123456789012345678901234567890,\t1e-400],"
      "\"Name\":\"\\u00e9\\/<&>\",\"Name\":\"second\",\r\n \"Nested\":{\"a\":[[],{},[{\"b\":[true,false,null]}]],"
      "\"e\":{ },\"f\" : [\n ]}} ,\"clients\":null}";
  // Inside the region <, & and > stay raw, unlike in bridgeName, because its strings are copied
  // and not encoded again.
  constexpr std::string_view kWritten = R"({
  "version": 2,
  "bridgeName": "",
  "nodeKey": "",
  "presharedKey": "",
  "region": {
    "Num": [
      1e2,
      1.50,
      -0,
      1E+2,
      123456789012345678901234567890,
      1e-400
    ],
    "Name": "\u00e9\/<&>",
    "Name": "second",
    "Nested": {
      "a": [
        [],
        {},
        [
          {
            "b": [
              true,
              false,
              null
            ]
          }
        ]
      ],
      "e": {},
      "f": []
    }
  },
  "controlToken": "",
  "clients": null
}
)";
  auto state = decodeState(kStored);
  ASSERT_TRUE(state) << state.error().text();
  auto text = encodeState(*state);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, kWritten);
  // Written once, the file stays as it is however often it is read and written again.
  auto again = decodeState(*text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(encodeState(*again).value(), kWritten);
}

TEST(IndentValueText, ChangesOnlyWhitespace) {
  struct Case {
    std::string_view value;
    // Number of levels around the value, at two spaces each. The first line gets no indent, as it
    // follows a member name. With depth 2, the elements of [1,2] stand at 6 spaces and the closing
    // bracket at 4.
    std::size_t depth;
    std::string_view want;
  } cases[] = {
      {"42", 1, "42"},
      {" -0.0E-0 ", 3, "-0.0E-0"},
      {"\"a \\\" {[,:]} b\"", 1, "\"a \\\" {[,:]} b\""},
      {"{ }", 1, "{}"},
      {"[\r\n\t]", 0, "[]"},
      {"[1,2]", 0, "[\n  1,\n  2\n]"},
      {"[1,2]", 2, "[\n      1,\n      2\n    ]"},
      {"{\"a\":{\"b\" :[ {} ]}}", 1, "{\n    \"a\": {\n      \"b\": [\n        {}\n      ]\n    }\n  }"},
      {"{\"k\\\"\":\"v:,\"}", 0, "{\n  \"k\\\"\": \"v:,\"\n}"},
      {"\xEF\xBB\xBF[true]", 0, "[\n  true\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(indentValueText(c.value, c.depth), c.want) << c.value;
}

TEST(StateJson, RegionThatIsNotJsonCannotBeEncoded) {
  State s;
  s.region = "{broken";
  EXPECT_FALSE(encodeState(s));
}

TEST(StateJson, NestingIsLimited) {
  // The outer object, the region object and 62 arrays make exactly 64 levels. The brackets in the
  // string would push it over if they were counted.
  std::string region = std::string(62, '[') + "\"[[{\"" + std::string(62, ']');
  std::string text = "{\"region\": {\"a\": " + region + "}}";
  auto state = decodeState(text);
  ASSERT_TRUE(state) << state.error().text();  // 64 levels, brackets inside strings not counted
  EXPECT_TRUE(encodeState(*state));
  // One more array makes 65 levels, the first depth that is refused.
  text = "{\"region\": {\"a\": [" + region + "]}}";
  state = decodeState(text);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "nesting deeper than 64 levels");
}

TEST(NestingDepth, CountsBracketsOutsideStrings) {
  EXPECT_EQ(nestingDepth("1"), 0u);
  EXPECT_EQ(nestingDepth("{}"), 1u);
  // Depth is the longest chain, here array, object, array. The sibling [2] reaches only 2 and adds
  // nothing.
  EXPECT_EQ(nestingDepth(R"([{"a": [1]}, [2]])"), 3u);
  EXPECT_EQ(nestingDepth(R"(["[[[", "\"[[["])"), 1u);
}

TEST(TopLevelMemberText, FindsOnlyTopLevelMembers) {
  EXPECT_EQ(topLevelMemberText(R"({"a": {"b": 1}, "b": [2, {"b": 3}]})", "b").value(), R"([2, {"b": 3}])");
  EXPECT_EQ(topLevelMemberText(R"({"a": {"b": 1}})", "b"), std::nullopt);
  EXPECT_EQ(topLevelMemberText("{}", "a"), std::nullopt);
  // The raw text is "x\\", an escaped backslash, so the quote after it does end the string. The
  // space after the number is not part of the value.
  EXPECT_EQ(topLevelMemberText(R"({"a": "x\\", "b": -0.5e+3 })", "b").value(), "-0.5e+3");
  // Input that is not a valid object never reads past its end.
  for (std::string_view bad : {"", "{", "{\"a", "{\"a\":", "{\"a\": [", "{\"a\": \"\\", "[1]", "{\"a\" 1}"}) {
    EXPECT_EQ(topLevelMemberText(bad, "a"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velon::state
