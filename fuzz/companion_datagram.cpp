// A power command datagram on the companion port, cut at the size the listener reads. A
// decoded command encodes to a datagram that decodes to the same command.

#include <algorithm>

#include "companion/lan_protocol.h"
#include "support.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto datagram = fuzz::asText(data, std::min(size, companion::kDatagramLimit));
  auto command = companion::decodePowerCommand(datagram);
  if (!command) return 0;
  auto again = companion::decodePowerCommand(companion::encodePowerCommand(*command));
  fuzz::check(again.has_value(), "an encoded command decodes");
  fuzz::check(again->command == command->command, "the command survives encoding");
  fuzz::check(companion::normalizeMAC(again->macAddress) == companion::normalizeMAC(command->macAddress),
              "the hardware address survives encoding");
  fuzz::check(companion::normalizeMAC(companion::normalizeMAC(command->macAddress)) ==
                  companion::normalizeMAC(command->macAddress),
              "normalizing a hardware address twice changes nothing");
  (void)companion::String(command->command);
  return 0;
}
