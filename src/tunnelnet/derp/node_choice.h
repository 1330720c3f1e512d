#pragma once
// Which node of the home region a relay client uses. The nodes are tried in order: when the one
// in use cannot be reached (the dial, TLS or login fails, or a connection that was up dies) the
// next one is, wrapping around after the last. While on a node other than the first, the nodes
// before it are probed now and then; the client goes back to the earliest of them once it has
// answered every probe for the stable period, so that a node that flaps does not move every
// client of the region each time it comes up. No I/O and no clock of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace velon::tunnelnet::derp {

struct NodeChoiceTiming {
  // A node ahead of the one in use answers this long before the client goes back to it.
  std::chrono::milliseconds stablePeriod{60'000};
  // How often those nodes are probed (with jitter, so that the clients of a region that moved
  // together do not probe, nor come back, in step).
  std::chrono::milliseconds probeInterval{10'000};
};

class NodeChoice {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns a value in [-1, 1]; the probe interval varies by a fifth of itself with it.
  using Jitter = std::function<double()>;

  NodeChoice(std::size_t nodeCount, NodeChoiceTiming timing, Jitter jitter = {});

  // The node to dial (an index into the region's usable nodes).
  std::size_t current() const { return current_; }

  // The connection to the current node logged in: probing of the nodes ahead of it starts.
  void loggedIn(Clock::time_point now);
  // The current node could not be reached, or its connection died: the next one is used.
  void unreachable();
  // The client leaves the current node for another (going back to one that stayed up).
  void moveTo(std::size_t node);

  // The nodes to probe now: every node ahead of the current one, while it is logged in, once
  // the probe interval has passed. The next round is due an interval later.
  std::vector<std::size_t> dueProbes(Clock::time_point now);
  // When dueProbes will next have something; nothing when there is nothing to probe.
  std::optional<Clock::time_point> nextProbeAt() const;
  // What a probe of a node found. A node that did not answer starts its stable period again.
  // Results for nodes no longer ahead of the current one are ignored.
  void probed(std::size_t node, bool answered, Clock::time_point now);
  // The earliest node ahead of the current one that has answered for the stable period.
  std::optional<std::size_t> returnTo(Clock::time_point now) const;

 private:
  void leave(std::size_t next);

  std::size_t count_;
  NodeChoiceTiming timing_;
  Jitter jitter_;
  std::size_t current_ = 0;
  bool loggedIn_ = false;
  std::optional<Clock::time_point> nextProbe_;
  // Per node: since when it has answered every probe (nothing: not answering, or not yet seen).
  std::vector<std::optional<Clock::time_point>> answeringSince_;
};

}  // namespace velon::tunnelnet::derp
