#include "platform/system_ping.h"

namespace velon::platform {

// iputils ping: one request (-c 1), wait up to 10 seconds for its reply (-W 10).
ProgramCall systemPingCall(const std::string& address) {
  return {"ping", {"-c", "1", "-W", "10", address}};
}

}  // namespace velon::platform
