/*
 * Replays series of ended relay connections through ReconnectBackoff and compares the wait it
 * gives after each. The wait depends on how long the connection was up and on a pause the relay
 * may have asked for.
 */
#include "tunnelnet/derp/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace velon::tunnelnet::derp {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// An empty upFor means that the login never succeeded.
struct Ended {
  std::optional<std::chrono::steady_clock::duration> upFor;
  std::optional<milliseconds> hint;
};

TEST(ReconnectBackoff, WaitsFollowWhatTheConnectionsDid) {
  const std::optional<std::chrono::steady_clock::duration> never;
  struct Case {
    const char* name;
    std::vector<Ended> ended;
    std::vector<milliseconds> waits;
  };
  // Waits double from 1s up to the cap of 8s, and only a connection that lasted 60s starts them
  // over. A hint can lengthen a wait but not shorten it, and the cap holds for it too: 30s becomes
  // 8s.
  const Case cases[] = {
      {"login keeps failing", {{never}, {never}, {never}, {never}, {never}, {never}},
       {1s, 2s, 4s, 8s, 8s, 8s}},
      {"logged in but dropped at once", {{10ms}, {10ms}, {10ms}, {10ms}}, {1s, 2s, 4s, 8s}},
      {"a connection that stayed up starts again from the minimum",
       {{never}, {never}, {never}, {60s}, {never}}, {1s, 2s, 4s, 1s, 2s}},
      {"restarting relay asking for no pause", {{10ms, 0ms}, {10ms, 0ms}, {10ms, 0ms}}, {1s, 2s, 4s}},
      {"restarting relay asking for a longer pause", {{60s, 3s}, {60s, 30s}}, {3s, 8s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectBackoff backoff(1s, 8s, 60s);
    std::vector<milliseconds> waits;
    for (const Ended& e : c.ended) waits.push_back(backoff.next(e.upFor, e.hint));
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(ReconnectBackoff, NeverWaitsZero) {
  ReconnectBackoff backoff(0ms, 0ms, 0ms);
  // With zero as minimum and maximum the wait must still be positive, or a client would reconnect
  // in a busy loop.
  EXPECT_GT(backoff.next(1h, 0ms), 0ms);
}

}  // namespace
}  // namespace velon::tunnelnet::derp
