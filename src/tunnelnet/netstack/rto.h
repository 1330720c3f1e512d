#pragma once
// The retransmission timeout estimator of RFC 6298: smoothed round-trip time and its variation,
// clamped to a range, doubled on every timeout until a fresh sample arrives.

#include <chrono>

namespace velon::tunnelnet::netstack {

using Duration = std::chrono::steady_clock::duration;

class RtoEstimator {
 public:
  // The granularity term G of the estimator: the clock is finer, but a floor keeps a run of
  // identical samples from driving the variation term to zero.
  static constexpr Duration kGranularity = std::chrono::milliseconds(1);

  RtoEstimator(Duration initial, Duration minimum, Duration maximum);

  void sample(Duration rtt);
  // Doubles the timeout (bounded by the maximum) after a retransmission timeout.
  void backoff();

  Duration rto() const { return rto_; }
  bool hasSample() const { return hasSample_; }
  Duration smoothedRtt() const { return srtt_; }
  Duration rttVariation() const { return rttvar_; }

 private:
  Duration clamp(Duration value) const;

  Duration minimum_;
  Duration maximum_;
  Duration rto_;
  Duration srtt_{};
  Duration rttvar_{};
  bool hasSample_ = false;
};

}  // namespace velon::tunnelnet::netstack
