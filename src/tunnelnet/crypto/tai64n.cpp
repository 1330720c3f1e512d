/*
 * Packs a system clock time into a 12-byte big-endian label.
 */
#include "tunnelnet/crypto/tai64n.h"

namespace velon::tunnelnet::crypto {

Tai64n tai64n(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // Rounding down keeps nanos between 0 and 999999999 for times before 1970 too: -0.25 s becomes
  // second -1 and 750000000 ns.
  auto seconds = floor<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  std::uint64_t label = (std::uint64_t{1} << 62) + 10 + static_cast<std::uint64_t>(seconds.count());
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(nanos) >> (24 - 8 * i));
  return out;
}

}  // namespace velon::tunnelnet::crypto
