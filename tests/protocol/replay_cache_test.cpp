#include "protocol/replay_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/error.h"

namespace velon::protocol {
namespace {

using namespace std::chrono_literals;

const Time kNow = parseRfc3339("2026-06-01T12:00:00Z").value();

Command validCommand(std::string id = "cmd-1") {
  Command c;
  c.version = 2;
  c.id = std::move(id);
  c.issuedAt = kNow - 5s;
  c.expiresAt = kNow + 60s;
  c.action = "wake";
  return c;
}

struct Refusal {
  const char* name;
  void (*change)(Command&);
  const char* code;
  const char* message;
};

class ValidateRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ValidateRefusal, RefusesWithCodeAndMessageAndRecordsNothing) {
  ReplayCache cache;
  Command c = validCommand();
  GetParam().change(c);
  auto result = cache.Validate(kNow, c);
  ASSERT_FALSE(result);
  Error record = AsError(result.error());
  EXPECT_EQ(record.Code, GetParam().code);
  EXPECT_EQ(record.Message, GetParam().message);
  EXPECT_EQ(result.error().text(), GetParam().message);  // the code is not part of the text
  EXPECT_EQ(cache.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateRefusal,
    testing::Values(
        Refusal{"Version1", [](Command& c) { c.version = 1; }, "unsupported_version",
                "unsupported protocol version 1"},
        Refusal{"Version3", [](Command& c) { c.version = 3; }, "unsupported_version",
                "unsupported protocol version 3"},
        Refusal{"VersionMissing", [](Command& c) { c.version = 0; }, "unsupported_version",
                "unsupported protocol version 0"},
        // The version is checked before everything else.
        Refusal{"VersionBeforeId", [](Command& c) { c.version = -7; c.id.clear(); },
                "unsupported_version", "unsupported protocol version -7"},
        Refusal{"EmptyId", [](Command& c) { c.id.clear(); }, "invalid_request", "command id is required"},
        Refusal{"Id129", [](Command& c) { c.id = std::string(129, 'x'); }, "invalid_request",
                "command id is required"},
        Refusal{"ExpiresNow", [](Command& c) { c.expiresAt = kNow; }, "expired", "command has expired"},
        Refusal{"ExpiresMissing", [](Command& c) { c.expiresAt = kZeroTime; c.issuedAt = kZeroTime; },
                "expired", "command has expired"},
        Refusal{"IssuedMissing", [](Command& c) { c.issuedAt = kZeroTime; }, "expired",
                "command issue time is invalid"},
        Refusal{"IssuedTooFarAhead",
                [](Command& c) {
                  c.issuedAt = kNow + 30s + 1ns;
                  c.expiresAt = c.issuedAt + 10s;
                },
                "expired", "command issue time is invalid"},
        Refusal{"ValidTooLong",
                [](Command& c) { c.expiresAt = c.issuedAt + 120s + 1ns; }, "invalid_request",
                "command validity period is too long"},
        Refusal{"FarPastIssue",
                [](Command& c) { c.issuedAt = kNow - std::chrono::hours(24 * 365 * 200); },
                "invalid_request", "command validity period is too long"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Commands as phones send them, with times anywhere in the four-digit years.
TEST(Validate, DecodedTimesOfAnyYear) {
  struct Case {
    const char* name;
    const char* now;
    const char* issuedAt;
    const char* expiresAt;
    const char* code;  // empty: accepted
    const char* message;
  } cases[] = {
      {"ExpiredLongAgo", "2026-06-01T12:00:00Z", "1599-12-31T23:59:00Z", "1600-01-01T00:00:00Z", "expired",
       "command has expired"},
      {"ExpiresCenturiesAhead", "2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z", "2300-01-01T00:00:00Z",
       "invalid_request", "command validity period is too long"},
      {"ExpiresAtTheEndOfTime", "2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z", "9999-12-31T23:59:59.999999999Z",
       "invalid_request", "command validity period is too long"},
      {"IssuedCenturiesAhead", "2026-06-01T12:00:00Z", "9999-12-31T23:58:00Z", "9999-12-31T23:59:00Z", "expired",
       "command issue time is invalid"},
      {"IssuedAtTheEpochIsSet", "2026-06-01T12:00:00Z", "1970-01-01T00:00:00Z", "2026-06-01T12:01:00Z",
       "invalid_request", "command validity period is too long"},
      {"EpochClock", "1970-01-01T00:00:30Z", "1970-01-01T00:00:00Z", "1970-01-01T00:01:00Z", "", ""},
      {"BeforeTheOldRange", "1600-01-01T00:00:00Z", "1599-12-31T23:59:30Z", "1600-01-01T00:01:00Z", "", ""},
      {"AfterTheOldRange", "2300-01-01T00:00:00Z", "2300-01-01T00:00:00.0000000001Z",
       "2300-01-01T00:02:00.0000000009Z", "", ""},
      {"IssuedMissing", "2026-06-01T12:00:00Z", "0001-01-01T00:00:00Z", "2026-06-01T12:01:00Z", "expired",
       "command issue time is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = decodeCommand(std::string(R"({"version":2,"id":"x","action":"wake","issuedAt":")") +
                                 c.issuedAt + R"(","expiresAt":")" + c.expiresAt + "\"}");
    ASSERT_TRUE(command) << command.error().text();
    ReplayCache cache;
    auto result = cache.Validate(parseRfc3339(c.now).value(), *command);
    if (*c.code == '\0') {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(AsError(result.error()), (Error{c.code, c.message}));
  }
}

TEST(Validate, BoundariesPass) {
  ReplayCache cache;
  Command idOf128 = validCommand(std::string(128, 'a'));
  EXPECT_TRUE(cache.Validate(kNow, idOf128));

  Command aheadBy30 = validCommand("ahead");
  aheadBy30.issuedAt = kNow + 30s;
  aheadBy30.expiresAt = aheadBy30.issuedAt + 120s;
  EXPECT_TRUE(cache.Validate(kNow, aheadBy30));

  Command oldIssue = validCommand("old-issue");
  oldIssue.issuedAt = kNow - 119s;
  oldIssue.expiresAt = kNow + 1s;
  EXPECT_TRUE(cache.Validate(kNow, oldIssue));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(Validate, SecondUseOfAnIdentifierIsADuplicateUntilItExpires) {
  ReplayCache cache;
  Command c = validCommand();
  ASSERT_TRUE(cache.Validate(kNow, c));
  auto again = cache.Validate(kNow + 59s, c);
  ASSERT_FALSE(again);
  EXPECT_EQ(AsError(again.error()), (Error{"duplicate", "command has already been processed"}));

  // The same command after its expiry is refused as expired, not as a duplicate.
  auto late = cache.Validate(kNow + 60s, c);
  ASSERT_FALSE(late);
  EXPECT_EQ(AsError(late.error()).Code, "expired");

  // A fresh command with the old identifier is accepted once the first has expired.
  Command fresh = validCommand();
  fresh.issuedAt = kNow + 60s;
  fresh.expiresAt = kNow + 120s;
  EXPECT_TRUE(cache.Validate(kNow + 60s, fresh));
}

TEST(Validate, RefusedCommandLeavesItsIdentifierFree) {
  ReplayCache cache;
  Command stale = validCommand("reused");
  stale.issuedAt = kNow - 90s;
  stale.expiresAt = kNow - 1s;
  ASSERT_FALSE(cache.Validate(kNow, stale));
  EXPECT_TRUE(cache.Validate(kNow, validCommand("reused")));
}

TEST(Validate, UnknownActionIsRecordedLikeAnyOther) {
  ReplayCache cache;
  Command c = validCommand();
  c.action = "reboot";
  EXPECT_TRUE(cache.Validate(kNow, c));
  EXPECT_FALSE(cache.Validate(kNow, c));
}

TEST(Validate, SweepRemovesEntriesExpiringAtOrBeforeNow) {
  ReplayCache cache;
  for (int i = 0; i < 5; ++i) {
    Command c = validCommand("old-" + std::to_string(i));
    c.expiresAt = kNow + std::chrono::seconds(i + 1);
    ASSERT_TRUE(cache.Validate(kNow, c));
  }
  EXPECT_EQ(cache.size(), 5u);
  // At kNow + 3 s the entries expiring at +1, +2 and +3 s go; a new entry comes in.
  Command later = validCommand("later");
  later.issuedAt = kNow;
  later.expiresAt = kNow + 100s;
  ASSERT_TRUE(cache.Validate(kNow + 3s, later));
  EXPECT_EQ(cache.size(), 3u);
  // Refused commands do not sweep.
  ASSERT_FALSE(cache.Validate(kNow + 50s, Command{}));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(Validate, ConcurrentSameIdentifierIsAcceptedOnce) {
  ReplayCache cache;
  Command c = validCommand("race");
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        Command mine = c;
        mine.id = "race-" + std::to_string(k);
        if (cache.Validate(kNow, mine)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 50);
}

}  // namespace
}  // namespace velon::protocol
