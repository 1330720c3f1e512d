/*
 * Checks how JSON is read from outside and written back. Reading is lenient about letter case,
 * duplicates, unknown members and bad bytes in strings, but strict about syntax, types and depth.
 * Most tests parse a small literal and then either read members into typed variables or write the
 * document again to compare its exact text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velon {
namespace {

// A document cut inside a long string (a relay list at its size limit) is quoted in the error
// only in part: the error goes into log lines at every tunnel start.
TEST(Json, AnErrorQuotesAtMostAShortPieceOfTheDocument) {
  // The string never closes, so the last token is its opening quote and all 1048576 letters.
  const std::string cut = R"({"Regions": {"1": {"RegionName": ")" + std::string(1 << 20, 'x');
  auto parsed = parseJson(cut);
  ASSERT_FALSE(parsed);
  std::string text = parsed.error().text();
  EXPECT_LT(text.size(), 512u) << text.substr(0, 600);
  EXPECT_NE(text.find("last read: '\"xxxx"), std::string::npos) << text;
  // The token is 1048577 bytes long and 256 of them are quoted, which leaves 1048321 to be counted
  // in the message.
  EXPECT_NE(text.find("... (" + std::to_string((1 << 20) + 1 - 256) + " more bytes)'"), std::string::npos) << text;
  // A short one is quoted whole.
  auto shortOne = parseJson(R"({"a": tru})");
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().text().find("more bytes"), std::string::npos) << shortOne.error().text();
}

TEST(Json, LenientReading) {
  auto doc = parseJson(R"({"ID":"first","unknown":1,"id":"second","Name":null,"count":3,"flag":true,"t":"2026-12-14T04:17:01Z"})");
  ASSERT_TRUE(doc);
  std::string id, name = "kept";
  EXPECT_TRUE(readMember(*doc, "id", id));
  EXPECT_EQ(id, "second");  // letter case ignored, last one wins
  EXPECT_TRUE(readMember(*doc, "name", name));
  EXPECT_EQ(name, "kept");  // null leaves the field alone
  std::int64_t count = 0;
  EXPECT_TRUE(readMember(*doc, "COUNT", count));
  EXPECT_EQ(count, 3);
  // An absent member is no error and leaves the variable as it was, so a default set beforehand
  // survives.
  std::string missing = "x";
  EXPECT_TRUE(readMember(*doc, "absent", missing));
  EXPECT_EQ(missing, "x");
}

TEST(Json, BadCharactersInStringsBecomeReplacementCharacters) {
  struct Case {
    std::string text, want;
  };
  // U+FFFD, the replacement character, in UTF-8. The cases fix how many of them appear: an
  // overlong pair gives two and an encoded surrogate three, one for each byte, while a truncated
  // sequence gives one.
  const std::string fffd = "\xEF\xBF\xBD";
  for (const Case& c : std::vector<Case>{
           {"{\"id\":\"a\xFFz\"}", "a" + fffd + "z"},                 // stray byte
           {"{\"id\":\"\xC3\"}", fffd},                              // truncated sequence
           {"{\"id\":\"\xC0\xAF\"}", fffd + fffd},                  // overlong
           {"{\"id\":\"\xED\xA0\x80\"}", fffd + fffd + fffd},      // encoded surrogate
           {"{\"id\":\"x\\ud800y\"}", "x" + fffd + "y"},              // lone high surrogate
           {"{\"id\":\"\\udc00\\ud800\"}", fffd + fffd},            // reversed pair
           {"{\"id\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},  // a real pair
           {"{\"id\":\"caf\xC3\xA9 \\\"\\u00e9\\\\\"}", "caf\xC3\xA9 \"\xC3\xA9\\"},
       }) {
    SCOPED_TRACE(c.text);
    auto json = parseJson(c.text);
    ASSERT_TRUE(json) << json.error().text();
    std::string id;
    ASSERT_TRUE(readMember(*json, "id", id));
    EXPECT_EQ(id, c.want);
  }
  // Outside strings such bytes are still a syntax error.
  EXPECT_FALSE(parseJson("{\"id\":1}\xFF"));
}

TEST(Json, WrongTypesAreDecodingErrors) {
  // Nothing is converted to fit: "true" is no boolean, "2" no number and 1.5 no integer. The last
  // member is a valid number but exceeds the range of a 32-bit int, so it must fail instead of
  // wrapping.
  auto doc = parseJson(R"({"s":1,"b":"true","i":1.5,"j":"2","t":"not a time","l":"x","big":99999999999})").value();
  std::string s;
  bool b;
  std::int64_t i;
  int small = 0;
  Time t;
  std::vector<std::string> l;
  EXPECT_FALSE(readMember(doc, "s", s));
  EXPECT_FALSE(readMember(doc, "b", b));
  EXPECT_FALSE(readMember(doc, "i", i));
  EXPECT_FALSE(readMember(doc, "j", i));
  EXPECT_FALSE(readMember(doc, "t", t));
  EXPECT_FALSE(readMember(doc, "l", l));
  EXPECT_FALSE(readMember(doc, "big", small));
  EXPECT_FALSE(parseJson("{\"a\":"));
  EXPECT_FALSE(parseJson(""));
  // An array is valid JSON, so parsing succeeds and it is expectObject that must refuse it.
  EXPECT_FALSE(expectObject(parseJson("[]").value(), "command"));
}

TEST(Json, WireFormIsCompactAndHtmlSafe) {
  Json j;
  j["b"] = "<a href='x'>&</a>\xe2\x80\xa8";
  j["a"] = 1;
  j["bad"] = std::string("\xff", 1);
  EXPECT_EQ(toWireJson(j),
            "{\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\\u2028\",\"a\":1,\"bad\":\"\xef\xbf\xbd\"}");
}

// An empty array stays on one line, and the text ends with a line feed.
TEST(Json, FileFormIsIndentedWithLineFeed) {
  Json j;
  j["version"] = 2;
  j["clients"] = nullptr;
  j["list"] = Json::array();
  EXPECT_EQ(toFileJson(j), "{\n  \"version\": 2,\n  \"clients\": null,\n  \"list\": []\n}\n");
}

}  // namespace
}  // namespace velon

namespace velon {
namespace {

// In the first document the last value has the exact name, in the second it has the other case. A
// reader that preferred exact matches would return 2 for the second.
TEST(Json, LastDuplicateWinsWhateverTheLetterCase) {
  auto doc = parseJson(R"({"a":1,"A":2,"a":3})").value();
  std::int64_t v = 0;
  ASSERT_TRUE(readMember(doc, "a", v));
  EXPECT_EQ(v, 3);
  doc = parseJson(R"({"a":1,"a":2,"A":3})").value();
  ASSERT_TRUE(readMember(doc, "a", v));
  EXPECT_EQ(v, 3);
}

// Position matters because members differing only in case are told apart by order. Were "a":3
// stored at the first "a" in {"a":1,"A":2,"a":3}, the "A" would come last and win with 2. Here "a"
// therefore moves behind "b", and the inner "x" behind "y".
TEST(Json, ADuplicateKeepsItsLastValueAtItsLastPositionAtEveryDepth) {
  auto doc = parseJson(R"({"a":1,"b":{"x":1,"y":2,"x":{"deep":[1,{"z":1,"z":2}]}},"a":[2],"c":3})").value();
  EXPECT_EQ(toWireJson(doc), R"({"b":{"y":2,"x":{"deep":[1,{"z":2}]}},"a":[2],"c":3})");
}

TEST(Json, DeepNestingIsRefused) {
  // Exactly kMaxJsonDepth levels must still parse, so the limit itself is allowed. The second
  // document is well formed too, so only its depth can be the reason for refusal.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJson(deep));
  std::string tooDeep(100000, '[');
  tooDeep += std::string(100000, ']');
  auto r = parseJson(tooDeep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("nesting"), std::string::npos) << r.error().text();
}

// The nulls and the empty array must survive the round trip, and the members stay in order.
TEST(Json, NestedDocumentsKeepTheirShape) {
  auto doc = parseJson(R"({"r":{"Nodes":[{"Name":"1","x":[1,{"y":null}]}],"n":null},"z":[]})").value();
  EXPECT_EQ(toWireJson(doc), R"({"r":{"Nodes":[{"Name":"1","x":[1,{"y":null}]}],"n":null},"z":[]})");
}

}  // namespace
}  // namespace velon
