/*
 * Turns measured round-trip times into a retransmission timeout, using running averages and a
 * clamp to the configured range.
 */
#include "tunnelnet/netstack/rto.h"

#include <algorithm>

namespace velon::tunnelnet::netstack {

RtoEstimator::RtoEstimator(Duration initial, Duration minimum, Duration maximum)
    : minimum_(minimum), maximum_(maximum), rto_(std::clamp(initial, minimum, maximum)) {}

Duration RtoEstimator::clamp(Duration value) const {
  return std::clamp(value, minimum_, maximum_);
}

void RtoEstimator::sample(Duration rtt) {
  if (rtt < Duration::zero()) rtt = Duration::zero();
  if (!hasSample_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    hasSample_ = true;
  } else {
    // Taken before srtt_ moves. Samples of 100 ms, then 60 ms, give rttvar_ 47.5 ms, srtt_ 95 ms
    // and an unclamped timeout of 285 ms.
    Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (rttvar_ * 3 + delta) / 4;
    srtt_ = (srtt_ * 7 + rtt) / 8;
  }
  rto_ = clamp(srtt_ + std::max(kGranularity, rttvar_ * 4));
}

void RtoEstimator::backoff() { rto_ = std::min(rto_ * 2, maximum_); }

}  // namespace velon::tunnelnet::netstack
