/*
 * Exercises the rule that decides whether a group may start one more handler, and the slot object
 * that holds its place. The first test drives one shares object through an ordered script, so each
 * step depends on the slots granted before it, and later gives slots back by destroying them. The
 * second covers a slot destroyed after the shares object that issued it.
 */
#include "tunnelnet/endpoint/handler_shares.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velon::tunnelnet {
namespace {

NodePublicKey group(std::uint8_t tag) {
  NodePublicKey key;
  key.bytes.fill(tag);
  return key;
}

TEST(HandlerShares, EachGroupHasItsCapAndTheLastSlotsGoToGroupsThatRunFew) {
  // Ten slots, four per group; once only four are free, a group that runs two gets no more.
  HandlerShares shares({.total = 10, .perGroup = 4, .reserved = 4, .reservedShare = 2});
  const NodePublicKey a = group(1), b = group(2), c = group(3), d = group(4), e = group(5);
  struct Step {
    const char* what;
    NodePublicKey group;
    bool granted;
  };
  // After a takes four and b two, six of ten run and the four free ones are the reserve: b, with
  // two, is refused, while c and d get two each. 4 + 2 + 2 + 2 = 10 leaves none for e.
  const Step steps[] = {
      {"a 1", a, true}, {"a 2", a, true}, {"a 3", a, true}, {"a 4", a, true},
      {"a past its cap", a, false},
      {"b 1", b, true}, {"b 2: four slots left", b, true},
      {"b runs two, the rest is kept for others", b, false},
      {"c 1 from the reserve", c, true}, {"c 2 from the reserve", c, true},
      {"c runs two", c, false},
      {"d 1", d, true}, {"d 2: the last slot", d, true},
      {"e: none left at all", e, false},
  };
  std::vector<HandlerShares::Slot> held;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto slot = shares.take(step.group);
    EXPECT_EQ(slot.has_value(), step.granted);
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(shares.running(), 10u);
  EXPECT_EQ(shares.runningFor(a), 4u);

  // Slots were pushed in the order granted, so the front one belongs to a.
  held.erase(held.begin());  // one of a's handlers ends
  EXPECT_EQ(shares.runningFor(a), 3u);
  EXPECT_FALSE(shares.take(a)) << "a group that runs three does not get one of the last slots";
  auto forE = shares.take(e);
  ASSERT_TRUE(forE) << "a group that runs none gets the slot that came free";
  forE.reset();
  held.clear();
  EXPECT_EQ(shares.running(), 0u);
  EXPECT_EQ(shares.runningFor(b), 0u);
}

TEST(HandlerShares, ASlotMayOutliveItsShares) {
  std::optional<HandlerShares::Slot> slot;
  {
    HandlerShares shares({.total = 1, .perGroup = 1, .reserved = 0, .reservedShare = 0});
    slot = shares.take(group(1));
    ASSERT_TRUE(slot);
  }
  slot.reset();  // a handler that outlived its endpoint ends
}

}  // namespace
}  // namespace velon::tunnelnet
