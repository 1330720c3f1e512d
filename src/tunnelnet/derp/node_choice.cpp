/*
 * Keeps an index into an ordered list of nodes and, for those before it, the time since which each
 * has answered. The owner reports logins and failures, runs the probes dueProbes hands out and
 * feeds their results to probed; returnTo then names a node to pass to moveTo. Every change of
 * node goes through leave, which stops probing until loggedIn is called again.
 */
#include "tunnelnet/derp/node_choice.h"

#include <algorithm>
#include <cmath>

namespace velon::tunnelnet::derp {

using std::chrono::milliseconds;

// A count of zero becomes one, which keeps the modulo in unreachable and moveTo defined.
NodeChoice::NodeChoice(std::size_t nodeCount, NodeChoiceTiming timing, Jitter jitter)
    : count_(std::max<std::size_t>(nodeCount, 1)), timing_(timing), jitter_(std::move(jitter)), answeringSince_(count_) {
  timing_.probeInterval = std::max(timing_.probeInterval, milliseconds(1));
}

void NodeChoice::loggedIn(Clock::time_point now) {
  loggedIn_ = true;
  if (current_ == 0) {
    nextProbe_.reset();
    return;
  }
  // With the default 10 s interval, jitter gives rounds 8 to 12 s apart.
  double factor = 1.0 + 0.2 * std::clamp(jitter_ ? jitter_() : 0.0, -1.0, 1.0);
  auto interval = milliseconds(std::llround(static_cast<double>(timing_.probeInterval.count()) * factor));
  nextProbe_ = now + std::max(interval, milliseconds(1));
}

void NodeChoice::unreachable() { leave((current_ + 1) % count_); }

void NodeChoice::moveTo(std::size_t node) { leave(node % count_); }

void NodeChoice::leave(std::size_t next) {
  // What was learned about the node being left no longer holds: it starts afresh when it is
  // ahead again. The nodes ahead of the new one keep their record.
  answeringSince_[current_].reset();
  // Wrapping from node 2 to node 0 clears every record; moving from 1 to 2 keeps node 0's.
  for (std::size_t i = next; i < count_; ++i) answeringSince_[i].reset();
  current_ = next;
  loggedIn_ = false;
  nextProbe_.reset();
}

std::vector<std::size_t> NodeChoice::dueProbes(Clock::time_point now) {
  if (!loggedIn_ || !nextProbe_ || now < *nextProbe_) return {};
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < current_; ++i) due.push_back(i);
  loggedIn(now);  // the next round
  return due;
}

std::optional<NodeChoice::Clock::time_point> NodeChoice::nextProbeAt() const {
  if (!loggedIn_) return std::nullopt;
  return nextProbe_;
}

void NodeChoice::probed(std::size_t node, bool answered, Clock::time_point now) {
  if (node >= current_) return;
  if (!answered) {
    answeringSince_[node].reset();
  } else if (!answeringSince_[node]) {
    // Only the first answer of a run sets the time; later ones must not restart the stable period.
    answeringSince_[node] = now;
  }
}

std::optional<std::size_t> NodeChoice::returnTo(Clock::time_point now) const {
  if (!loggedIn_) return std::nullopt;
  for (std::size_t i = 0; i < current_; ++i) {
    if (answeringSince_[i] && now - *answeringSince_[i] >= timing_.stablePeriod) return i;
  }
  return std::nullopt;
}

}  // namespace velon::tunnelnet::derp
