/*
 * Exercises ReplayCache, which decides whether a phone's command may run and remembers accepted
 * identifiers until they expire. The tests pass the current time to Validate and Sweep as an
 * argument, so expiry is reached by adding seconds to a fixed instant instead of waiting. They
 * start from a command that passes, alter it, and check the returned error and the number of
 * entries held. The later tests call one cache several times, and there the order of calls
 * matters, because each accepted command takes up room that the next call sees.
 */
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
// The text that names the phone a command came from (its main key in the bridge).
constexpr std::string_view kPhone = "phone-a";

// The base that tests alter: issued 5 s ago and valid for 65 s in all, inside the 120 s limit.
// Changing one field therefore brings out the rule for that field and no other.
Command validCommand(std::string id = "cmd-1") {
  Command c;
  c.version = 2;
  c.id = std::move(id);
  c.issuedAt = kNow - 5s;
  c.expiresAt = kNow + 60s;
  c.action = "wake";
  return c;
}

// One way to spoil a valid command and the error it must give. The change is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct Refusal {
  const char* name;
  void (*change)(Command&);
  const char* code;
  const char* message;
};

class ValidateRefusal : public testing::TestWithParam<Refusal> {};

// The cache is new for each row, so a size of 0 afterwards proves that the refused command left no
// entry behind.
TEST_P(ValidateRefusal, RefusesWithCodeAndMessageAndRecordsNothing) {
  ReplayCache cache;
  Command c = validCommand();
  GetParam().change(c);
  auto result = cache.Validate(kNow, c, kPhone);
  ASSERT_FALSE(result);
  Error record = AsError(result.error());
  EXPECT_EQ(record.Code, GetParam().code);
  EXPECT_EQ(record.Message, GetParam().message);
  EXPECT_EQ(result.error().text(), GetParam().message);  // the code is not part of the text
  EXPECT_EQ(cache.size(), 0u);
}

// Rows that break two rules fix the order of the checks: a bad version wins over an empty
// identifier, and a missing expiry is reported before a missing issue time. The last argument
// turns each row's name into part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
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
                  // One nanosecond past the 30 s that an issue time may lie ahead. The expiry
                  // moves along with it, so the command is unexpired and valid for only 10 s,
                  // which leaves the issue time as the sole ground for refusal.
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
  // The year 0001 row counts as a missing issue time, while 1970 is a real one and fails only on
  // the length of validity. In the row for 2300 the times differ by 120 s and 0.8 ns, yet it
  // passes: digits finer than a nanosecond must not push a command over the limit.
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
    // Going through decodeCommand instead of filling in a Command makes the parsing of these times
    // part of the test.
    auto command = decodeCommand(std::string(R"({"version":2,"id":"x","action":"wake","issuedAt":")") +
                                 c.issuedAt + R"(","expiresAt":")" + c.expiresAt + "\"}");
    ASSERT_TRUE(command) << command.error().text();
    ReplayCache cache;
    auto result = cache.Validate(parseRfc3339(c.now).value(), *command, kPhone);
    if (*c.code == '\0') {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(AsError(result.error()), (Error{c.code, c.message}));
  }
}

// The accepted side of each limit in the refusal table: 128 characters, 30 s ahead, and exactly
// 120 s of validity, once as 30 s to 150 s and once as 119 s before plus 1 s after.
TEST(Validate, BoundariesPass) {
  ReplayCache cache;
  Command idOf128 = validCommand(std::string(128, 'a'));
  EXPECT_TRUE(cache.Validate(kNow, idOf128, kPhone));

  Command aheadBy30 = validCommand("ahead");
  aheadBy30.issuedAt = kNow + 30s;
  aheadBy30.expiresAt = aheadBy30.issuedAt + 120s;
  EXPECT_TRUE(cache.Validate(kNow, aheadBy30, kPhone));

  Command oldIssue = validCommand("old-issue");
  oldIssue.issuedAt = kNow - 119s;
  oldIssue.expiresAt = kNow + 1s;
  EXPECT_TRUE(cache.Validate(kNow, oldIssue, kPhone));
  EXPECT_EQ(cache.size(), 3u);
}

// The command expires at 60 s. At 59 s its entry still blocks the identifier; at exactly 60 s the
// command is expired and the entry no longer counts, so there is no moment at which a replay would
// pass.
TEST(Validate, SecondUseOfAnIdentifierIsADuplicateUntilItExpires) {
  ReplayCache cache;
  Command c = validCommand();
  ASSERT_TRUE(cache.Validate(kNow, c, kPhone));
  auto again = cache.Validate(kNow + 59s, c, kPhone);
  ASSERT_FALSE(again);
  EXPECT_EQ(AsError(again.error()), (Error{"duplicate", "command has already been processed"}));

  // The same command after its expiry is refused as expired, not as a duplicate.
  auto late = cache.Validate(kNow + 60s, c, kPhone);
  ASSERT_FALSE(late);
  EXPECT_EQ(AsError(late.error()).Code, "expired");

  // A fresh command with the old identifier is accepted once the first has expired.
  Command fresh = validCommand();
  fresh.issuedAt = kNow + 60s;
  fresh.expiresAt = kNow + 120s;
  EXPECT_TRUE(cache.Validate(kNow + 60s, fresh, kPhone));
}

TEST(Validate, RefusedCommandLeavesItsIdentifierFree) {
  ReplayCache cache;
  Command stale = validCommand("reused");
  // Valid for 89 s, so it is refused for its expiry and not for its length.
  stale.issuedAt = kNow - 90s;
  stale.expiresAt = kNow - 1s;
  ASSERT_FALSE(cache.Validate(kNow, stale, kPhone));
  EXPECT_TRUE(cache.Validate(kNow, validCommand("reused"), kPhone));
}

// Validate does not judge the action. The second call fails because the first one recorded the
// identifier.
TEST(Validate, UnknownActionIsRecordedLikeAnyOther) {
  ReplayCache cache;
  Command c = validCommand();
  c.action = "reboot";
  EXPECT_TRUE(cache.Validate(kNow, c, kPhone));
  EXPECT_FALSE(cache.Validate(kNow, c, kPhone));
}

TEST(Validate, SweepRemovesEntriesExpiringAtOrBeforeNow) {
  ReplayCache cache;
  for (int i = 0; i < 5; ++i) {
    Command c = validCommand("old-" + std::to_string(i));
    c.expiresAt = kNow + std::chrono::seconds(i + 1);
    ASSERT_TRUE(cache.Validate(kNow, c, kPhone));
  }
  EXPECT_EQ(cache.size(), 5u);
  // At kNow + 3 s the entries expiring at +1, +2 and +3 s go; a new entry comes in.
  Command later = validCommand("later");
  later.issuedAt = kNow;
  later.expiresAt = kNow + 100s;
  ASSERT_TRUE(cache.Validate(kNow + 3s, later, kPhone));
  // Left are the entries expiring at 4 s and 5 s, plus the new one.
  EXPECT_EQ(cache.size(), 3u);
  // Refused commands do not sweep.
  ASSERT_FALSE(cache.Validate(kNow + 50s, Command{}, kPhone));
  EXPECT_EQ(cache.size(), 3u);
}

// A burst grows the tables; once its commands have expired, the room they took goes back,
// whether the next command or a sweep finds them expired.
TEST(Validate, StorageOfABurstGoesOnceItsCommandsHaveExpired) {
  constexpr int kBurst = 600;
  for (bool bySweep : {false, true}) {
    SCOPED_TRACE(bySweep ? "by a sweep" : "by the next command");
    ReplayCache cache;
    for (int i = 0; i < kBurst; ++i) {
      Command c = validCommand("burst-" + std::to_string(i));
      c.expiresAt = kNow + 10s;
      // The burst is split between two phones, 300 commands each, so storage kept per phone has to
      // shrink as well.
      ASSERT_TRUE(cache.Validate(kNow, c, i % 2 ? "phone-a" : "phone-b"));
    }
    // At least two slots per command, 1200 here. This shows that the tables really grew, without
    // which the small bound at the end would prove nothing.
    EXPECT_GE(cache.heldSlots(), static_cast<std::size_t>(2 * kBurst));
    if (bySweep) {
      cache.Sweep(kNow + 10s);
      EXPECT_EQ(cache.size(), 0u);
    } else {
      Command next = validCommand("next");
      next.issuedAt = kNow + 10s;
      next.expiresAt = kNow + 70s;
      ASSERT_TRUE(cache.Validate(kNow + 10s, next, kPhone));
      EXPECT_EQ(cache.size(), 1u);
    }
    EXPECT_LT(cache.heldSlots(), 64u);
  }
}

// Sweeping keeps what is still valid: a replay of it is refused as before.
TEST(Validate, SweepKeepsUnexpiredCommands) {
  ReplayCache cache;
  Command soon = validCommand("soon");
  soon.expiresAt = kNow + 5s;
  ASSERT_TRUE(cache.Validate(kNow, soon, kPhone));
  ASSERT_TRUE(cache.Validate(kNow, validCommand("late"), kPhone));
  // The sweep runs at the very second the first command expires, so it also checks that an expiry
  // equal to now is removed.
  cache.Sweep(kNow + 5s);
  EXPECT_EQ(cache.size(), 1u);
  auto replay = cache.Validate(kNow + 5s, validCommand("late"), kPhone);
  ASSERT_FALSE(replay);
  EXPECT_EQ(AsError(replay.error()).Code, "duplicate");
}

// The steps share one cache and build on each other. Phone a fills its 3 places, b takes 2 and
// reaches the total of 5, so c is refused though it holds none. The replay of a-1 at the bound
// shows that duplicates are recognised before the bounds are applied.
TEST(Validate, EachPhoneHasABoundAndAllPhonesTogetherToo) {
  ReplayCache cache({.perPhone = 3, .total = 5});
  const Error accepted{};
  const Error overItsBound{"command_failed", "too many commands from this phone; try again later"};
  const Error busy{"command_failed", "the bridge is busy; try again later"};
  const Error duplicate{"duplicate", "command has already been processed"};
  struct Step {
    const char* what;
    std::string_view phone;
    const char* id;
    Time now;
    const Error& want;
  };
  const Step steps[] = {
      {"a's first, expiring soon", "a", "a-1", kNow, accepted},
      {"a's second", "a", "a-2", kNow, accepted},
      {"a's third", "a", "a-3", kNow, accepted},
      {"a over its bound", "a", "a-4", kNow, overItsBound},
      {"a replay at the bound", "a", "a-1", kNow, duplicate},
      {"another phone", "b", "b-1", kNow, accepted},
      {"identifiers are one space for all phones", "b", "a-2", kNow, duplicate},
      {"the fifth in all", "b", "b-2", kNow, accepted},
      {"a third phone, all full", "c", "c-1", kNow, busy},
      {"a's first has expired: its refused one is taken now", "a", "a-4", kNow + 10s, accepted},
      {"all full again", "c", "c-1", kNow + 10s, busy},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Command c = validCommand(step.id);
    // Only a-1 expires early. At 10 s its place is freed, a-4 takes it, and the total is back at
    // 5, which is why c is still refused at that same time.
    if (std::string_view(step.id) == "a-1") c.expiresAt = kNow + 10s;
    auto result = cache.Validate(step.now, c, step.phone);
    if (step.want == accepted) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(AsError(result.error()), step.want);
    }
  }
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_EQ(cache.sizeFor("a"), 3u);
  EXPECT_EQ(cache.sizeFor("b"), 2u);
  EXPECT_EQ(cache.sizeFor("c"), 0u);
  // Everything expires as before, and every phone starts afresh.
  Command later = validCommand("c-1");
  // One second after the remaining entries expire. c-1 was refused twice before, so its identifier
  // is still free.
  later.issuedAt = kNow + 61s;
  later.expiresAt = kNow + 120s;
  EXPECT_TRUE(cache.Validate(kNow + 61s, later, "c"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.sizeFor("a"), 0u);
}

// Eight threads try the same 50 identifiers in the same order, 400 calls in all. If looking up and
// recording were not one step, two threads could both be accepted for one identifier and the count
// would exceed 50.
TEST(Validate, ConcurrentSameIdentifierIsAcceptedOnce) {
  ReplayCache cache;
  Command c = validCommand("race");
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        // Each thread changes its own copy; the shared command is only read.
        Command mine = c;
        mine.id = "race-" + std::to_string(k);
        if (cache.Validate(kNow, mine, kPhone)) accepted.fetch_add(1);
      }
    });
  }
  // All threads must finish before the count is final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 50);
}

}  // namespace
}  // namespace velon::protocol
