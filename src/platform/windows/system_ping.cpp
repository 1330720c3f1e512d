#include "platform/system_ping.h"

namespace velon::platform {

// One request (-n 1), wait up to 10,000 ms for its reply (-w 10000).
ProgramCall systemPingCall(const std::string& address) {
  return {"ping", {"-n", "1", "-w", "10000", address}};
}

}  // namespace velon::platform
