#include "tunnelnet/derp/node_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velon::tunnelnet::derp {
namespace {

using namespace std::chrono_literals;
using Clock = NodeChoice::Clock;

// What happens to the client, one step at a time.
enum class Step {
  Login,        // the connection to the current node logged in
  Unreachable,  // the current node failed (dial, TLS, login, or the connection died)
  Probe,        // the time moves to the next probe round; every node probed answers
  ProbeSilent,  // the same, and the first node probed does not answer
  Return,       // the client goes back where returnTo says (the step fails when it says nothing)
};

struct Case {
  const char* name;
  std::size_t nodes;
  std::vector<Step> steps;
  // The current node after each step, and whether returnTo named a node after it.
  std::vector<std::size_t> current;
  std::vector<bool> wouldReturn;
};

NodeChoiceTiming choiceTiming() { return {.stablePeriod = 30s, .probeInterval = 10s}; }

TEST(NodeChoice, FollowsTheOrderAndReturnsToTheFirstOnlyAfterItStayedUp) {
  using enum Step;
  const Case cases[] = {
      {"stays on the first node while it works", 3, {Login, Probe, Probe}, {0, 0, 0}, {false, false, false}},
      {"a failed node moves to the next, and the last wraps to the first", 3,
       {Unreachable, Unreachable, Unreachable, Unreachable}, {1, 2, 0, 1}, {false, false, false, false}},
      {"a region of one node stays on it", 1, {Unreachable, Login, Unreachable}, {0, 0, 0}, {false, false, false}},
      // Probes at 10, 20, 30, 40 s: answering since 10 s, stable at 40 s.
      {"back to the first once it answered for the stable period", 2,
       {Unreachable, Login, Probe, Probe, Probe, Probe, Return, Login}, {1, 1, 1, 1, 1, 1, 0, 0},
       {false, false, false, false, false, true, false, false}},
      {"a probe unanswered starts the stable period again", 2,
       {Unreachable, Login, Probe, Probe, ProbeSilent, Probe, Probe, Probe, Probe},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}, {false, false, false, false, false, false, false, false, true}},
      {"a first node that flaps after the return earns a full stable period again", 2,
       {Unreachable, Login, Probe, Probe, Probe, Probe, Return, Login, Unreachable, Login, Probe, Probe, Probe, Probe},
       {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1},
       {false, false, false, false, false, true, false, false, false, false, false, false, false, true}},
      {"from the third node the earliest stable node wins", 3,
       {Unreachable, Unreachable, Login, Probe, Probe, Probe, Probe, Return}, {1, 2, 2, 2, 2, 2, 2, 0},
       {false, false, false, false, false, false, true, false}},
      {"no probes and no return while the node in use is not logged in", 2,
       {Unreachable, Probe, Probe, Probe, Probe, Probe}, {1, 1, 1, 1, 1, 1}, {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeChoice choice(c.nodes, choiceTiming());
    auto now = Clock::time_point{} + 1h;
    ASSERT_EQ(c.steps.size(), c.current.size());
    ASSERT_EQ(c.steps.size(), c.wouldReturn.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      switch (c.steps[i]) {
        case Login:
          choice.loggedIn(now);
          break;
        case Unreachable:
          choice.unreachable();
          break;
        case Probe:
        case ProbeSilent: {
          now = choice.nextProbeAt().value_or(now + choiceTiming().probeInterval);
          bool first = true;
          for (std::size_t node : choice.dueProbes(now)) {
            EXPECT_LT(node, choice.current());
            choice.probed(node, !(c.steps[i] == ProbeSilent && first), now);
            first = false;
          }
          break;
        }
        case Return: {
          auto back = choice.returnTo(now);
          ASSERT_TRUE(back);
          choice.moveTo(*back);
          break;
        }
      }
      EXPECT_EQ(choice.current(), c.current[i]);
      EXPECT_EQ(choice.returnTo(now).has_value(), c.wouldReturn[i]);
    }
  }
}

TEST(NodeChoice, ProbesEveryNodeAheadOnceAnIntervalAndIgnoresLateResults) {
  NodeChoice choice(3, choiceTiming());
  auto now = Clock::time_point{} + 1h;
  EXPECT_FALSE(choice.nextProbeAt());
  choice.loggedIn(now);
  EXPECT_FALSE(choice.nextProbeAt()) << "nothing is ahead of the first node";
  choice.unreachable();
  choice.unreachable();
  choice.loggedIn(now);
  ASSERT_EQ(choice.nextProbeAt(), now + 10s);
  EXPECT_TRUE(choice.dueProbes(now + 9s).empty());
  EXPECT_EQ(choice.dueProbes(now + 10s), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(choice.nextProbeAt(), now + 20s);
  EXPECT_TRUE(choice.dueProbes(now + 10s).empty()) << "one round an interval";

  // The client moved on before a probe came back: its answer says nothing about the new order.
  choice.unreachable();  // wraps to the first node
  choice.probed(1, true, now + 11s);
  choice.loggedIn(now + 11s);
  EXPECT_FALSE(choice.returnTo(now + 1h));
  EXPECT_FALSE(choice.nextProbeAt());
}

TEST(NodeChoice, JitterSpreadsTheProbesOfClientsThatMovedTogether) {
  for (auto [jitter, interval] : {std::pair{-1.0, 8s}, std::pair{0.0, 10s}, std::pair{1.0, 12s}}) {
    NodeChoice choice(2, choiceTiming(), [jitter = jitter] { return jitter; });
    auto now = Clock::time_point{} + 1h;
    choice.unreachable();
    choice.loggedIn(now);
    EXPECT_EQ(choice.nextProbeAt(), now + interval) << jitter;
  }
}

}  // namespace
}  // namespace velon::tunnelnet::derp
