#include "tunnelnet/derp/liveness.h"

#include <algorithm>

namespace velon::tunnelnet::derp {

Liveness::Liveness(std::chrono::milliseconds pingAfterIdle, std::chrono::milliseconds pongTimeout,
                   Clock::time_point start)
    : pingAfterIdle_(std::max(pingAfterIdle, std::chrono::milliseconds(1))),
      pongTimeout_(std::max(pongTimeout, std::chrono::milliseconds(1))),
      lastReceived_(start) {}

void Liveness::received(Clock::time_point now) { lastReceived_ = std::max(lastReceived_, now); }

bool Liveness::pong(const PingData& data, Clock::time_point now) {
  received(now);
  if (!outstanding_ || outstanding_->data != data) return false;
  outstanding_.reset();
  return true;
}

void Liveness::checkNow() { checkRequested_ = true; }

Liveness::Step Liveness::poll(Clock::time_point now) {
  if (outstanding_) {
    // A connection busy delivering what was queued before the Pong is not dead: only one that
    // has been silent for the whole answer limit, with the ping unanswered, is.
    Clock::time_point deadline = std::max(outstanding_->sentAt, lastReceived_) + pongTimeout_;
    if (now >= deadline) return {.dead = true, .nextPoll = now};
    return {.nextPoll = deadline};
  }
  Clock::time_point pingAt = lastReceived_ + pingAfterIdle_;
  if (checkRequested_ || now >= pingAt) {
    checkRequested_ = false;
    return {.sendPing = true, .nextPoll = now + pongTimeout_};
  }
  return {.nextPoll = pingAt};
}

void Liveness::pingSent(const PingData& data, Clock::time_point now) { outstanding_ = Outstanding{data, now}; }

}  // namespace velon::tunnelnet::derp
