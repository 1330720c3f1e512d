#pragma once
// Initial sequence numbers as RFC 6528 has them: a clock that ticks every 4 microseconds plus
// a keyed hash of the connection's addresses, so that numbers are unpredictable to others
// yet grow over time for one pair of endpoints (which old-duplicate and TIME-WAIT rules rely on).

#include <array>
#include <cstdint>

#include "tunnelnet/netstack/tcb.h"

namespace velon::tunnelnet::netstack {

class IsnGenerator {
 public:
  // A generator with a secret key from the system's random source.
  IsnGenerator();

  std::uint32_t next(const TcbAddress& address, TimePoint now) const;
  // A value derived from the key, for choosing ephemeral ports unpredictably.
  std::uint32_t portOffset(Ipv4Address remote, std::uint16_t remotePort) const;

 private:
  std::uint32_t hash(const std::uint8_t* data, std::size_t size) const;
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace velon::tunnelnet::netstack
