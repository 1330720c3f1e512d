#include "platform/echo.h"

namespace velon::platform {

Result<std::unique_ptr<EchoSocket>> openEchoSocket(const Ipv4& target, EchoMode mode) {
  switch (mode) {
    case EchoMode::Datagram:
      return openSocketEcho(target, false);
    case EchoMode::Raw:
      return openSocketEcho(target, true);
    case EchoMode::System:
      return fail("the system echo service is not available on this system");
    case EchoMode::Automatic:
      break;
  }
  // Datagram sockets need no privilege where the group range allows them; raw ones need root.
  auto datagram = openSocketEcho(target, false);
  if (datagram) return datagram;
  auto raw = openSocketEcho(target, true);
  if (raw) return raw;
  return fail(raw.error());
}

}  // namespace velon::platform
