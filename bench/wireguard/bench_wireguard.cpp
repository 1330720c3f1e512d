// Prints how fast two in-memory Devices shake hands and move full-size packets (one core, no
// I/O): handshakes per second and transport megabytes per second, sealing plus opening.

#include <chrono>
#include <cstdio>
#include <vector>

#include "tunnelnet/wireguard/device.h"

using namespace velon::tunnelnet;
using namespace velon::tunnelnet::wireguard;

namespace {

// Two Devices talk by direct calls: the messages one returns from sendPacket or handleMessage are
// handed to the other's handleMessage. main first times whole handshakes on new devices, then sets
// up one session and times the same packet sent through it again and again. The packets built here
// have only the version, length and address fields filled in; the rest of the header, checksum
// included, keeps the filler byte.
std::vector<std::uint8_t> ipv4Packet(std::uint32_t source, std::uint32_t destination, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x5a);
  // Version 4 with a header of 5 words, 20 bytes, so size must be at least 20.
  p[0] = 0x45;
  // The total length is big-endian in 16 bits: 100 is stored as 0, 100 and 1280 as 5, 0.
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  for (int i = 0; i < 4; ++i) {
    // The highest byte goes first: 0x0A010203 becomes 10, 1, 2, 3 in bytes 12 to 15.
    p[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
  }
  return p;
}

Device makeDevice(const NodePrivateKey& key, const PresharedKey& psk) {
  DeviceConfig config;
  config.privateKey = key;
  config.presharedKey = psk;
  // Every peer key is admitted, so the devices need no list of each other; they do need the same
  // pre-shared key.
  config.admit = [](const NodePublicKey&) { return true; };
  return Device::create(std::move(config)).value();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  auto psk = generatePresharedKey().value();
  auto aliceKey = generateNodePrivateKey().value();
  auto bobKey = generateNodePrivateKey().value();
  // Read once and passed to every call, so no time passes as the devices see it. The durations
  // come from separate steady_clock readings.
  auto now = Clock::now();

  // Handshakes: a fresh pair each round, initiation -> response -> first packet.
  constexpr int kHandshakes = 300;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    // Creating both devices is inside the timed span, so the handshake figure includes it.
    Device alice = makeDevice(aliceKey, psk);
    Device bob = makeDevice(bobKey, psk);
    auto packet = ipv4Packet(alice.tunnelAddress(), bob.tunnelAddress(), 100);
    auto out = alice.sendPacket(bob.publicKey(), packet, now).value();
    auto response = bob.handleMessage(alice.publicKey(), out.messages.at(0).bytes, now);
    auto data = alice.handleMessage(bob.publicKey(), response.messages.at(0).bytes, now);
    auto delivered = bob.handleMessage(alice.publicKey(), data.messages.at(0).bytes, now);
    // One delivered packet shows that all three messages were accepted, since it was held back
    // until alice had the response.
    if (delivered.packets.size() != 1) {
      std::fprintf(stderr, "handshake failed\n");
      return 1;
    }
  }
  double handshakeTime = seconds(std::chrono::steady_clock::now() - started);
  std::printf("handshakes: %d in %.3f s, %.0f per second\n", kHandshakes, handshakeTime, kHandshakes / handshakeTime);

  Device alice = makeDevice(aliceKey, psk);
  Device bob = makeDevice(bobKey, psk);
  auto packet = ipv4Packet(alice.tunnelAddress(), bob.tunnelAddress(), kTunnelMtu);
  auto out = alice.sendPacket(bob.publicKey(), packet, now).value();
  auto response = bob.handleMessage(alice.publicKey(), out.messages.at(0).bytes, now);
  // Completes alice's side. The sealed first packet returned here is dropped, so the first one bob
  // opens belongs to the timed loop.
  alice.handleMessage(bob.publicKey(), response.messages.at(0).bytes, now);

  constexpr int kPackets = 200'000;
  std::size_t bytes = 0;
  started = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    auto sent = alice.sendPacket(bob.publicKey(), packet, now).value();
    auto got = bob.handleMessage(alice.publicKey(), sent.messages.at(0).bytes, now);
    // Counts the opened packets, not the larger sealed messages, so MB/s is the rate of tunnelled
    // data, in units of 1,000,000 bytes.
    bytes += got.packets.at(0).bytes.size();
  }
  double transportTime = seconds(std::chrono::steady_clock::now() - started);
  std::printf("transport: %d packets of %zu bytes in %.3f s, %.1f MB/s, %.0f packets per second\n", kPackets,
              packet.size(), transportTime, static_cast<double>(bytes) / transportTime / 1e6, kPackets / transportTime);
  return 0;
}
