/*
 * Pins the JSON form of commands and responses in both directions, and how an error becomes the
 * record that a response can carry. Decoding is tested for what it tolerates and what it refuses.
 * Encoding is compared with exact text, so a change in member order, escaping or the omission of
 * empty members fails here. Round trips then tie the two directions together.
 */
#include <gtest/gtest.h>

#include "protocol/command.h"
#include "protocol/error.h"
#include "protocol/response.h"

namespace velon::protocol {
namespace {

TEST(DecodeCommand, ReadsEveryMemberLeniently) {
  // Member names match in any letter case, and the unknown "extra" and "other" are skipped. A null
  // in the key list keeps its place as an empty string.
  auto c = decodeCommand(
      R"({"VERSION":2,"Id":"abc","issuedat":"2026-12-14T04:17:01.5+01:00",)"
      R"("expiresAt":"2026-12-14T03:18:01Z","action":"companion","extra":{"x":[1,2]},)"
      R"("target":{"Address":"10.0.0.5","PORT":7,"macaddress":"aa-bb-cc-dd-ee-ff",)"
      R"("companionCommand":"lock","other":true},"publicKeys":["nodekey:1",null]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->version, 2);
  EXPECT_EQ(c->id, "abc");
  // Times come back in UTC: 04:17:01.5 at +01:00 is 03:17:01.5Z, with the fraction kept.
  EXPECT_EQ(formatRfc3339(c->issuedAt), "2026-12-14T03:17:01.5Z");
  EXPECT_EQ(formatRfc3339(c->expiresAt), "2026-12-14T03:18:01Z");
  EXPECT_EQ(c->action, "companion");
  EXPECT_EQ(c->target, (Target{"10.0.0.5", 7, "aa-bb-cc-dd-ee-ff", "lock"}));
  EXPECT_EQ(c->publicKeys, (std::vector<std::string>{"nodekey:1", ""}));
}

TEST(DecodeCommand, MissingNullAndDuplicateMembers) {
  // The last duplicate wins, and a null member leaves its field as if it were missing.
  auto c = decodeCommand(R"({"id":"first","id":"second","version":null,"target":null,"issuedAt":null})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->id, "second");
  EXPECT_EQ(c->version, 0);
  EXPECT_TRUE(c->target.empty());
  EXPECT_TRUE(isZero(c->issuedAt));
  EXPECT_TRUE(isZero(c->expiresAt));
  EXPECT_TRUE(c->publicKeys.empty());
}

TEST(DecodeCommand, FailsOnWrongShapes) {
  // One wrong member fails the whole command. Null is accepted for a member but not as the whole
  // text, and the "a" case lacks its closing brace.
  for (const char* text : {
           R"({"version":"2"})",
           R"({"version":2.5})",
           R"({"id":5})",
           R"({"issuedAt":"yesterday"})",
           R"({"expiresAt":"2026-12-14 03:18:01Z"})",
           R"({"target":"10.0.0.1"})",
           R"({"target":{"port":"9"}})",
           R"({"publicKeys":"nodekey:1"})",
           R"({"id":"a")",
           R"([1,2])",
           "",
           "null",
       }) {
    EXPECT_FALSE(decodeCommand(text)) << text;
  }
}

TEST(EncodeCommand, LeavesOutEmptyTargetMembers) {
  Command c;
  c.version = 2;
  c.id = "x";
  c.issuedAt = *parseRfc3339("2026-01-02T03:04:05Z");
  c.expiresAt = *parseRfc3339("2026-01-02T03:05:05Z");
  c.action = "status";
  // The untouched target and the empty key list leave no trace in the text.
  EXPECT_EQ(encodeCommand(c),
            R"({"version":2,"id":"x","issuedAt":"2026-01-02T03:04:05Z",)"
            R"("expiresAt":"2026-01-02T03:05:05Z","action":"status"})");
  c.target.address = "10.1.2.3";
  std::string text = encodeCommand(c);
  EXPECT_NE(text.find(R"("target":{"address":"10.1.2.3"})"), std::string::npos) << text;
  auto back = decodeCommand(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(EncodeResponse, MemberOrderAndOptionalMembers) {
  // The three trailing {} are the unset optionals awake, responseTimeMs and bridge. An empty code
  // or error is left out too, while ok is written even when false.
  Response failed{2, "id-1", false, "expired", "command has expired", {}, {}, {}};
  EXPECT_EQ(encodeResponse(failed),
            R"({"version":2,"id":"id-1","ok":false,"code":"expired","error":"command has expired"})");

  // A set optional is written even when it holds false, so "asleep" differs from "not asked".
  Response asleep{2, "s", true, "", "", false, {}, {}};
  EXPECT_EQ(encodeResponse(asleep), R"({"version":2,"id":"s","ok":true,"awake":false})");

  // 2^40 does not fit in 32 bits, so a narrower type would show here.
  Response awake{2, "s", true, "", "", true, std::int64_t{1} << 40, {}};
  EXPECT_EQ(encodeResponse(awake),
            R"({"version":2,"id":"s","ok":true,"awake":true,"responseTimeMs":1099511627776})");

  // An empty id is still written, but an empty bridge address is not.
  Response info{2, "", true, "", "", {}, {}, BridgeInfo{"Den PC", "2.0.2", 2, ""}};
  EXPECT_EQ(encodeResponse(info),
            R"({"version":2,"id":"","ok":true,"bridge":{"name":"Den PC","version":"2.0.2","protocolVersion":2}})");
  info.bridge->address = "100.64.0.1";
  EXPECT_EQ(encodeResponse(info),
            R"({"version":2,"id":"","ok":true,"bridge":{"name":"Den PC","version":"2.0.2","protocolVersion":2,"address":"100.64.0.1"}})");
}

TEST(EncodeResponse, HtmlSafeEscapesAndInvalidUtf8) {
  // The six escaped bytes are U+2028 and U+2029. The lone 0xff is not valid UTF-8 and becomes
  // U+FFFD, the bytes EF BF BD.
  Response r{2, "<a>&\xe2\x80\xa8\xe2\x80\xa9", false, "command_failed", "bad \xff byte", {}, {}, {}};
  EXPECT_EQ(encodeResponse(r),
            R"({"version":2,"id":"\u003ca\u003e\u0026\u2028\u2029","ok":false,"code":"command_failed","error":"bad )"
            "\xef\xbf\xbd"
            R"( byte"})");
}

TEST(EncodeResponse, RoundTrips) {
  Response r{2, "q", true, "", "", true, 12, BridgeInfo{"n", "2.0.2", 2, "a"}};
  auto back = decodeResponse(encodeResponse(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(AsError, FindsTheRecordThroughWrappingsOrMakesCommandFailed) {
  velon::Error refusal = makeError(kCodeDuplicate, "command has already been processed");
  // The texts "inner" and "outer" do not reach the record, whereas an error without a record keeps
  // its whole wrapped text as the message.
  velon::Error wrapped = velon::Error::wrap(velon::Error::wrap(refusal, "inner"), "outer");
  EXPECT_EQ(AsError(wrapped), (Error{"duplicate", "command has already been processed"}));

  velon::Error plain = velon::Error::wrap(velon::Error("connection refused"), "send UDP packet");
  EXPECT_EQ(AsError(plain), (Error{"command_failed", "send UDP packet: connection refused"}));
}

}  // namespace
}  // namespace velon::protocol
