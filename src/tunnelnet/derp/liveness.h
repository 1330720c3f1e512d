#pragma once
// Whether a logged-in relay connection is still alive, found out actively: after a spell
// without anything received the client sends a Ping, and a connection that neither answers it
// nor sends anything else within the answer limit is dead. Relays send their own keepalive only
// about once a minute, so waiting for it would let a silent outage last minutes. A check can
// also be asked for at once (the network changed, the computer woke up). No I/O and no clock of
// its own: the owner feeds it times and sends the pings it asks for.

#include <chrono>
#include <optional>

#include "tunnelnet/derp/frame.h"

namespace velon::tunnelnet::derp {

inline constexpr std::chrono::milliseconds kPingAfterIdle{15'000};
inline constexpr std::chrono::milliseconds kPongTimeout{5'000};

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  Liveness(std::chrono::milliseconds pingAfterIdle, std::chrono::milliseconds pongTimeout, Clock::time_point start);

  // Anything arrived from the relay (a Pong included).
  void received(Clock::time_point now);
  // A Pong: it answers the outstanding ping when its data matches (true then).
  bool pong(const PingData& data, Clock::time_point now);
  // Probe at the next poll, however recent the last traffic.
  void checkNow();

  struct Step {
    bool sendPing = false;  // send a Ping now and report it with pingSent
    bool dead = false;      // no answer in time: end the connection
    Clock::time_point nextPoll;
  };
  Step poll(Clock::time_point now);
  void pingSent(const PingData& data, Clock::time_point now);

  // Whether a ping is waiting for its answer.
  bool probing() const { return outstanding_.has_value(); }

 private:
  struct Outstanding {
    PingData data;
    Clock::time_point sentAt;
  };

  std::chrono::milliseconds pingAfterIdle_;
  std::chrono::milliseconds pongTimeout_;
  Clock::time_point lastReceived_;
  bool checkRequested_ = false;
  std::optional<Outstanding> outstanding_;
};

}  // namespace velon::tunnelnet::derp
