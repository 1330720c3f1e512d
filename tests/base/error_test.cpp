/*
 * Checks that errors gain context on the way up without losing their cause. Each wrap puts its
 * text in front, and predicates, sentinels and payloads are then looked up through the wrapped
 * chain. Two small helpers build such a chain through Result. Texts are compared whole, so
 * separators count too.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velon {
namespace {

const Sentinel kNotRunning{"Velon Companion isn't running"};

Result<int> readThing(bool ok) {
  if (!ok) return wrap(Error::fromErrno(ENOENT), "read state");
  return 7;
}

Result<int> loadThing(bool ok) {
  // On failure the macro returns from loadThing with the prefix added; on success it yields the
  // value, so 7 becomes 8.
  int v = VELON_TRY_WRAP(readThing(ok), "load bridge identity");
  return v + 1;
}

TEST(Error, WrappingBuildsTextAndKeepsCause) {
  auto r = loadThing(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "load bridge identity: read state: No such file or directory");
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_FALSE(isPermission(r.error()));
  EXPECT_EQ(loadThing(true).value(), 8);
}

TEST(Error, TrailerFollowsTheCauseAtEveryDepth) {
  // The trailer stays last however many prefixes are added later, and its line feed is kept.
  Error inner = Error::wrapWithTrailer(Error::fromErrno(ENOENT, "start"), "shutdown", "output\n");
  EXPECT_EQ(inner.text(), "shutdown: start: No such file or directory: output\n");
  Error outer = Error::wrap(inner, "restart");
  EXPECT_EQ(outer.text(), "restart: shutdown: start: No such file or directory: output\n");
  EXPECT_TRUE(isNotExist(outer));
  // An empty trailer still leaves its ": " separator at the end.
  EXPECT_EQ(Error::wrapWithTrailer(Error("exit status 4"), "sh", "").text(), "sh: exit status 4: ");
}

TEST(Error, PredicatesLookThroughWrapping) {
  struct Case {
    Error err;
    bool notExist, permission, addressInUse;
  };
  Case cases[] = {
      {Error::fromWin32(2), true, false, false},
      {Error::fromWin32(5), false, true, false},
      {Error::fromWsa(10048), false, false, true},
      {Error::fromErrno(EADDRINUSE), false, false, true},
      {Error::fromErrno(EACCES), false, true, false},
      {Error("plain"), false, false, false},
  };
  for (const auto& c : cases) {
    // Two layers, so a predicate that looks only at the outermost error fails here.
    Error wrapped = Error::wrap(Error::wrap(c.err, "inner"), "outer");
    EXPECT_EQ(isNotExist(wrapped), c.notExist) << wrapped.text();
    EXPECT_EQ(isPermission(wrapped), c.permission) << wrapped.text();
    EXPECT_EQ(isAddressInUse(wrapped), c.addressInUse) << wrapped.text();
  }
  EXPECT_TRUE(hasWin32Code(Error::wrap(Error::fromWin32(1060), "query service"), 1060));
}

TEST(Error, SentinelsCompareByIdentity) {
  Error wrapped = Error::wrap(kNotRunning, "status");
  EXPECT_TRUE(is(wrapped, kNotRunning));
  // Equal text isn't enough: a separately built error is not the sentinel.
  EXPECT_FALSE(is(Error("Velon Companion isn't running"), kNotRunning));
  EXPECT_EQ(wrapped.text(), "status: Velon Companion isn't running");
}

TEST(Error, PayloadIsFoundThroughTheChain) {
  struct Record {
    std::string code;
  };
  Error inner("no route");
  inner.withPayload(Record{"command_failed"});
  Error outer = Error::wrap(inner, "wake");
  const Record* found = findPayload<Record>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "command_failed");
  // Payloads are found by type, so asking for one that wasn't attached gives null.
  EXPECT_EQ(findPayload<int>(outer), nullptr);
}

}  // namespace
}  // namespace velon
