/*
 * Checks the limiter that hands out a bounded number of slots, both overall and per source text.
 * Each successful take yields a move-only style handle that counts against both limits until it is
 * released, overwritten or destroyed. The tests read the counters after each step, so the order of
 * takes and releases matters.
 */
#include "base/source_slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velon {
namespace {

TEST(SourceSlots, EachSourceHasItsShareUntilEverySlotIsTaken) {
  SourceSlots slots(3, 2);
  std::vector<SourceSlots::Slot> held;
  held.push_back(*slots.take("10.0.0.1"));
  held.push_back(*slots.take("10.0.0.1"));
  auto third = slots.take("10.0.0.1");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), SourceSlots::Refusal::SourceFull);

  held.push_back(*slots.take("10.0.0.2"));  // another source still gets in
  auto full = slots.take("10.0.0.3");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SourceSlots::Refusal::Full);
  EXPECT_EQ(slots.taken(), 3u);
  EXPECT_EQ(slots.takenBy("10.0.0.1"), 2u);
}

TEST(SourceSlots, ASlotComesBackWhenItGoesOrIsReleased) {
  SourceSlots slots(2, 1);
  // Held in an optional so the moved-from handle can be destroyed mid-test, while the count is
  // still being watched.
  std::optional<SourceSlots::Slot> first = *slots.take("a");
  SourceSlots::Slot second = *slots.take("b");
  EXPECT_FALSE(slots.take("a"));

  SourceSlots::Slot moved = std::move(*first);
  first.reset();  // the moved-from slot gives nothing back
  EXPECT_EQ(slots.taken(), 2u);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(slots.taken(), 1u);
  EXPECT_EQ(slots.takenBy("a"), 0u);
  { auto again = slots.take("a"); ASSERT_TRUE(again); }
  EXPECT_EQ(slots.taken(), 1u);
  second = *slots.take("c");  // assigning gives back what the slot held
  EXPECT_EQ(slots.takenBy("b"), 0u);
  EXPECT_EQ(slots.takenBy("c"), 1u);
}

}  // namespace
}  // namespace velon
