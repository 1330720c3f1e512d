#pragma once
// The link-level peer a packet came from or goes to. In the tunnel it is the key of the
// WireGuard peer whose session carried the packet: tunnel addresses have 22 bits, so two peers
// can share one, and the key, not the address, must decide which connection a segment belongs
// to and where an answer goes. Stacks with a single peer leave it empty.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velon::tunnelnet::netstack {

struct PeerId {
  std::array<std::uint8_t, 32> bytes{};
  auto operator<=>(const PeerId&) const = default;
};

struct PeerIdHash {
  std::size_t operator()(const PeerId& peer) const noexcept {
    // Tunnel peers are public keys: their bytes are already well mixed.
    std::size_t h = 0;
    std::memcpy(&h, peer.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace velon::tunnelnet::netstack
