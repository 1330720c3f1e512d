// A phone's scan request on the companion port, cut at the size the listener reads.

#include <algorithm>

#include "companion/lan_protocol.h"
#include "support.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = companion::decodeScanRequest(fuzz::asText(data, std::min(size, companion::kScanReadLimit)));
  (void)request;
  return 0;
}
