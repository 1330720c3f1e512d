// Two WireGuard devices, a bridge and a phone, joined by a relay the input controls: it
// chooses who sends, which messages arrive, arrive changed, twice or not at all, how much time
// passes, and forged messages from the phone's key or a stranger's. The fuzz build's stand-ins
// for X25519 and the AEAD (VELON_FUZZ_CHEAP_CRYPTO) let forged messages pass the checks
// real cryptography would stop, so that the state machine behind them is reached.
//
// Invariants: a decrypted packet comes from a known peer and carries that peer's tunnel
// address as its source; nothing is ever sent to the sender's own key.

#include <fuzzer/FuzzedDataProvider.h>

#include <deque>

#include "fixed_key.h"
#include "support.h"
#include "tunnelnet/wireguard/device.h"
#include "tunnelnet/wireguard/ipv4_header.h"

using namespace velon;
using namespace velon::tunnelnet;
using namespace velon::tunnelnet::wireguard;

namespace {

// A minimal IPv4 packet from one tunnel address to another.
std::vector<std::uint8_t> packet(std::uint32_t from, std::uint32_t to, std::size_t payload) {
  std::vector<std::uint8_t> p(20 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(from >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(to >> (24 - 8 * i));
  }
  return p;
}

struct InFlight {
  NodePublicKey from;
  NodePublicKey to;
  std::vector<std::uint8_t> bytes;
};

constexpr std::size_t kMaxInFlight = 64;

struct Net {
  Device& bridge;
  Device& phone;
  NodePublicKey bridgeKey, phoneKey, strangerKey;
  std::deque<InFlight> inFlight;
  std::vector<InFlight> delivered;

  Device& deviceOf(const NodePublicKey& key) { return key == bridgeKey ? bridge : phone; }

  void take(const NodePublicKey& self, const DeviceOutput& out) {
    for (const auto& message : out.messages) {
      fuzz::check(message.to != self, "a device never sends to itself");
      if (inFlight.size() < kMaxInFlight) inFlight.push_back({self, message.to, message.bytes});
    }
    for (const auto& p : out.packets) {
      fuzz::check(p.from == bridgeKey || p.from == phoneKey || p.from == strangerKey, "a packet from a known key");
      fuzz::check(p.from != self, "a packet from another key");
      auto header = readIpv4Header(p.bytes);
      fuzz::check(header.has_value(), "a handed-out packet is IPv4");
      fuzz::check(header->source == tunnelAddressFor(p.from), "the source is the sender's tunnel address");
    }
  }

  void deliver(InFlight message) {
    // Messages for the stranger go nowhere.
    if (message.to != bridgeKey && message.to != phoneKey) return;
    if (delivered.size() < kMaxInFlight) delivered.push_back(message);
    take(message.to, deviceOf(message.to).handleMessage(message.from, message.bytes, now));
  }

  TimePoint now = TimePoint{} + std::chrono::hours(1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const NodePrivateKey bridgeKey = fuzz::fixedKey(1), phoneKey = fuzz::fixedKey(2),
                              strangerKey = fuzz::fixedKey(3);
  using WallTime = std::chrono::system_clock::time_point;
  auto wall = std::make_shared<WallTime>(WallTime{} + std::chrono::hours(24 * 365 * 55));
  auto config = [&](const NodePrivateKey& own) {
    DeviceConfig c;
    c.privateKey = own;
    c.admit = [](const NodePublicKey&) { return true; };
    c.wallClock = [wall] { return *wall += std::chrono::milliseconds(1); };
    c.cookieThreshold = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    return c;
  };
  auto bridgeConfig = config(bridgeKey);
  bridgeConfig.initiatesToAnyPeer = input.ConsumeBool();
  auto bridge = Device::create(bridgeConfig);
  auto phone = Device::create(config(phoneKey));
  fuzz::check(bridge.has_value() && phone.has_value(), "devices start");
  Net net{*bridge, *phone, bridgeKey.publicKey(), phoneKey.publicKey(), strangerKey.publicKey(), {}, {}};
  if (!bridgeConfig.initiatesToAnyPeer && input.ConsumeBool()) bridge->allowInitiation(net.phoneKey);

  for (int step = 0; step < 256 && input.remaining_bytes() > 0; ++step) {
    switch (input.ConsumeIntegralInRange<int>(0, 10)) {
      case 0:
      case 1: {
        bool fromPhone = input.ConsumeBool();
        Device& sender = fromPhone ? *phone : *bridge;
        const NodePublicKey& self = fromPhone ? net.phoneKey : net.bridgeKey;
        const NodePublicKey& peer = fromPhone ? net.bridgeKey : net.phoneKey;
        std::size_t payload = input.ConsumeIntegralInRange<std::size_t>(0, 1300);
        auto p = packet(tunnelAddressFor(self), tunnelAddressFor(peer), payload);
        if (auto out = sender.sendPacket(peer, p, net.now)) net.take(self, *out);
        break;
      }
      case 2:
      case 3:
        if (!net.inFlight.empty()) {
          InFlight message = std::move(net.inFlight.front());
          net.inFlight.pop_front();
          net.deliver(std::move(message));
        }
        break;
      case 4:
        // Changed on the way: one byte flipped.
        if (!net.inFlight.empty()) {
          InFlight message = std::move(net.inFlight.front());
          net.inFlight.pop_front();
          if (!message.bytes.empty()) {
            message.bytes[input.ConsumeIntegralInRange<std::size_t>(0, message.bytes.size() - 1)] ^=
                input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
          }
          net.deliver(std::move(message));
        }
        break;
      case 5:
        if (!net.inFlight.empty()) net.inFlight.pop_front();
        break;
      case 6:
        // Replayed.
        if (!net.delivered.empty()) {
          net.deliver(net.delivered[input.ConsumeIntegralInRange<std::size_t>(0, net.delivered.size() - 1)]);
        }
        break;
      case 7: {
        // Forged: any bytes, named as from the phone, the bridge or a stranger.
        int who = input.ConsumeIntegralInRange<int>(0, 2);
        NodePublicKey from = who == 0 ? net.phoneKey : who == 1 ? net.bridgeKey : net.strangerKey;
        NodePublicKey to = who == 1 ? net.phoneKey : net.bridgeKey;
        net.deliver({from, to, input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 256))});
        break;
      }
      case 8: {
        net.now += std::chrono::milliseconds(input.ConsumeIntegralInRange<std::int64_t>(0, 200000));
        net.take(net.bridgeKey, bridge->tick(net.now));
        net.take(net.phoneKey, phone->tick(net.now));
        break;
      }
      case 9:
        if (input.ConsumeBool()) {
          bridge->disconnect(net.phoneKey);
        } else {
          phone->disconnect(net.bridgeKey);
        }
        break;
      case 10: {
        if (auto at = bridge->nextTick()) fuzz::check(*at >= TimePoint{}, "a timer in range");
        (void)bridge->peerForAddress(tunnelAddressFor(net.phoneKey));
        (void)bridge->hasSession(net.phoneKey, net.now);
        (void)bridge->stats();
        break;
      }
    }
  }
  return 0;
}
