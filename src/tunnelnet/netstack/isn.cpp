/*
 * Derives initial sequence numbers and port offsets by hashing connection addresses with a random
 * key drawn at construction. The same input hashes to the same value for the life of the
 * generator, and next() adds the clock on top.
 */
#include "tunnelnet/netstack/isn.h"

#include <cstring>

#include "base/random.h"
#include "base/sha256.h"
#include "tunnelnet/netstack/byte_order.h"

namespace velon::tunnelnet::netstack {

IsnGenerator::IsnGenerator() {
  // fillRandom cannot fail once the library is initialised (it aborts rather than return weak
  // bytes), so its status carries nothing to act on here.
  (void)fillRandom(key_);
}

std::uint32_t IsnGenerator::hash(const std::uint8_t* data, std::size_t size) const {
  // Key and data must fit in these 64 bytes together; the callers pass 12 and 7 bytes of data.
  std::uint8_t buffer[64];
  std::memcpy(buffer, key_.data(), key_.size());
  std::memcpy(buffer + key_.size(), data, size);
  auto digest = sha256(std::span<const std::uint8_t>(buffer, key_.size() + size));
  return load32(digest.data());
}

std::uint32_t IsnGenerator::next(const TcbAddress& address, TimePoint now) const {
  std::uint8_t tuple[12];
  store32(tuple, address.localAddress.value());
  store16(tuple + 4, address.localPort);
  store32(tuple + 6, address.remoteAddress.value());
  store16(tuple + 10, address.remotePort);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  // The clock part grows by one every 4 microseconds, 250,000 a second, and wraps at 32 bits as
  // sequence numbers do.
  return static_cast<std::uint32_t>(micros.count() / 4) + hash(tuple, sizeof tuple);
}

std::uint32_t IsnGenerator::portOffset(Ipv4Address remote, std::uint16_t remotePort) const {
  std::uint8_t data[7];
  data[0] = 'p';
  store32(data + 1, remote.value());
  store16(data + 5, remotePort);
  return hash(data, sizeof data);
}

}  // namespace velon::tunnelnet::netstack
