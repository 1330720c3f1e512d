#pragma once
// The echo probe's schedule: numbered requests at a fixed interval until the first reply, the
// count or the overall limit; the result is whether anything answered and the mean round trip.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "platform/echo.h"

namespace velon::executor {

struct ProbeLimits {
  int count = 10;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds limit{10000};
};

struct ProbeOutcome {
  bool awake = false;
  std::optional<std::int64_t> responseTimeMs;  // mean round trip, truncated; only when awake
};

// Fails only when the echo client itself breaks (a request that cannot leave, a socket error);
// a target that cannot be reached at the moment simply does not answer.
Result<ProbeOutcome> runEchoProbe(platform::EchoSocket& echo, const ProbeLimits& limits);

}  // namespace velon::executor
