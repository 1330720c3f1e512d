#include "executor/probe.h"

#include <vector>

namespace velon::executor {

Result<ProbeOutcome> runEchoProbe(platform::EchoSocket& echo, const ProbeLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + limits.limit;
  std::vector<std::chrono::nanoseconds> replies;

  for (int sequence = 0; sequence < limits.count && replies.empty(); ++sequence) {
    Clock::time_point sendAt = start + sequence * limits.interval;
    if (sendAt >= end) break;
    // Every request may be answered until the overall limit, also after the next has gone out.
    auto sent = echo.send(static_cast<std::uint16_t>(sequence), end);
    if (!sent && !platform::isUnreachable(sent.error())) return fail(sent.error());
    Clock::time_point waitUntil = std::min(sendAt + limits.interval, end);
    // The last request may still be answered until the overall limit.
    if (sequence + 1 == limits.count) waitUntil = end;
    while (replies.empty()) {
      auto reply = VELON_TRY(echo.receive(waitUntil));
      if (!reply) break;
      replies.push_back(reply->roundTrip);
    }
  }

  ProbeOutcome outcome;
  outcome.awake = !replies.empty();
  if (outcome.awake) {
    std::chrono::nanoseconds total{};
    for (auto rtt : replies) total += rtt;
    auto mean = total / static_cast<std::int64_t>(replies.size());
    outcome.responseTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(mean).count();
  }
  return outcome;
}

}  // namespace velon::executor
