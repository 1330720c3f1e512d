/*
 * Each call to next hands out the stored wait and keeps its double for the following call, so call
 * it once per ended connection.
 */
#include "tunnelnet/derp/reconnect_backoff.h"

#include <algorithm>

namespace velon::tunnelnet::derp {

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds minimum, std::chrono::milliseconds maximum,
                                   std::chrono::milliseconds stableAfter)
    : minimum_(std::max(minimum, std::chrono::milliseconds(1))),
      maximum_(std::max(maximum, minimum_)),
      stableAfter_(stableAfter),
      current_(minimum_) {}

std::chrono::milliseconds ReconnectBackoff::next(std::optional<std::chrono::steady_clock::duration> upFor,
                                                 std::optional<std::chrono::milliseconds> hint) {
  if (upFor && *upFor >= stableAfter_) current_ = minimum_;
  std::chrono::milliseconds wait = current_;
  // The hint is capped at maximum_ and leaves current_ alone: with 2 s stored, a 30 s maximum and
  // a 5 s hint, this wait is 5 s and the next 4 s.
  if (hint) wait = std::max(wait, std::min(*hint, maximum_));
  current_ = std::min(current_ * 2, maximum_);
  return wait;
}

}  // namespace velon::tunnelnet::derp
