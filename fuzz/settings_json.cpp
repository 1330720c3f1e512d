// settings.json as the bridge reads it. Settings that load are written and read back
// unchanged.

#include "state/settings.h"
#include "support.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = state::decodeSettings(fuzz::asText(data, size));
  if (!settings) return 0;
  auto again = state::decodeSettings(state::encodeSettings(*settings));
  fuzz::check(again.has_value(), "written settings load");
  fuzz::check(*again == *settings, "writing and loading keep the settings");
  return 0;
}
