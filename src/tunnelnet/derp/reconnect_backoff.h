#pragma once
// How long a relay client waits before it connects again. The wait doubles after every
// connection that failed or did not stay up for long, up to the maximum, and starts again at
// the minimum only after a connection that stayed up: a relay that accepts the login and then
// drops the connection at once is not hammered. A restarting relay's advice can lengthen the
// wait, never shorten it below the minimum.

#include <chrono>
#include <optional>

namespace velon::tunnelnet::derp {

class ReconnectBackoff {
 public:
  ReconnectBackoff(std::chrono::milliseconds minimum, std::chrono::milliseconds maximum,
                   std::chrono::milliseconds stableAfter);

  // The wait after a connection ended. upFor: how long it was logged in (nullopt: the login
  // never succeeded); hint: the reconnect delay a restarting relay announced.
  std::chrono::milliseconds next(std::optional<std::chrono::steady_clock::duration> upFor,
                                 std::optional<std::chrono::milliseconds> hint);

 private:
  std::chrono::milliseconds minimum_;
  std::chrono::milliseconds maximum_;
  std::chrono::milliseconds stableAfter_;
  std::chrono::milliseconds current_;
};

}  // namespace velon::tunnelnet::derp
