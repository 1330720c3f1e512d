/*
 * Damages genuine handshake, cookie and transport messages and checks that the receiving device
 * drops each one without any effect. Every table entry pairs a change to the bytes with the drop
 * reason it must cause. For each entry expectAllDropped runs a setup that rebuilds both devices
 * and captures one message in flight, then damages it, delivers it and compares the receiver's
 * counters before and after. A last test sends random bytes at an established session and then
 * shows that the session still works.
 */
#include <gtest/gtest.h>

#include <random>

#include "tunnelnet/wireguard/cookie.h"
#include "tunnelnet_wireguard/device_fixture.h"

namespace velon::tunnelnet::wireguard {
namespace {

// Every kind of message, taken from a real exchange and then damaged, must be dropped without a
// reply, a packet or a crash. Where the damage is caught by one particular check, the table says
// which. "remac" cases recompute mac1 after the damage, as anyone who knows the receiver's
// public key can: they reach the checks behind mac1.
struct Damage {
  std::string name;
  std::function<void(std::vector<std::uint8_t>&)> apply;
  // When this is empty, only the absence of a reply, a packet, a new session or a new cookie is
  // checked, not the reason for the drop.
  std::optional<Drop> expected;
  bool remac = false;
};

// Changes the lowest bit of one byte. The position is not checked, so it must lie inside the
// message the setup returns.
std::function<void(std::vector<std::uint8_t>&)> flip(std::size_t at) {
  return [at](std::vector<std::uint8_t>& b) { b[at] ^= 0x01; };
}
std::function<void(std::vector<std::uint8_t>&)> setByte(std::size_t at, std::uint8_t v) {
  return [at, v](std::vector<std::uint8_t>& b) { b[at] = v; };
}
// The sum is done in signed arithmetic so that a delta of -1 shortens the message. Growing it
// appends zero bytes.
std::function<void(std::vector<std::uint8_t>&)> resize(std::ptrdiff_t delta) {
  return [delta](std::vector<std::uint8_t>& b) { b.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b.size()) + delta)); };
}

// Damage that applies to any message type. Handshake and cookie messages have one fixed length, so
// a wrong size is Malformed. Transport messages vary in length, so the same change gets as far as
// decryption and fails there as Unauthentic.
std::vector<Damage> framingDamage(bool exactSize) {
  std::optional<Drop> sizeDrop = exactSize ? std::optional(Drop::Malformed) : std::optional(Drop::Unauthentic);
  return {
      {"empty", [](auto& b) { b.clear(); }, Drop::Malformed},
      {"type byte only", [](auto& b) { b.resize(1); }, Drop::Malformed},
      {"header only", [](auto& b) { b.resize(4); }, Drop::Malformed},
      {"type 0", setByte(0, 0), Drop::Malformed},
      {"type 5", setByte(0, 5), Drop::Malformed},
      {"type 255", setByte(0, 255), Drop::Malformed},
      {"reserved byte 1", setByte(1, 1), Drop::Malformed},
      {"reserved byte 3", setByte(3, 0x80), Drop::Malformed},
      {"one byte short", resize(-1), sizeDrop},
      {"one byte long", resize(1), sizeDrop},
      {"doubled", [](auto& b) { b.insert(b.end(), b.begin(), b.end()); }, sizeDrop},
  };
}

class CorruptedInputTest : public DeviceFixture {
 protected:
  // setup() builds fresh devices in the needed state and returns the message to damage.
  void expectAllDropped(const std::function<Flight()>& setup, const std::vector<Damage>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Setup runs again for every case, so each starts from an undamaged message and no state is
      // left over from the case before.
      Flight f = setup();
      TestNode& receiver = nodeFor(f.to);
      // Anything setup left behind is cleared, so whatever appears after the delivery was caused
      // by the damaged message.
      receiver.received.clear();
      inFlight.clear();
      c.apply(f.bytes);
      if (c.remac) {
        // Stamped with the key derived from the receiver's public key, and done after the damage
        // because mac1 covers the changed bytes.
        ASSERT_TRUE(stampMacs(f.bytes, mac1KeyFor(receiver.key).value(), std::nullopt));
      }
      auto before = receiver.device->stats();
      deliver(f);
      auto after = receiver.device->stats();
      EXPECT_TRUE(inFlight.empty()) << "no reply";
      EXPECT_TRUE(receiver.received.empty()) << "no packet";
      EXPECT_EQ(after.sessionsEstablished, before.sessionsEstablished);
      EXPECT_EQ(after.cookiesReceived, before.cookiesReceived);
      if (c.expected) {
        // The drop must be counted exactly once, under the expected reason. Comparing with the
        // earlier snapshot leaves out drops from setup.
        EXPECT_EQ(after.droppedFor(*c.expected), before.droppedFor(*c.expected) + 1);
      }
    }
  }

  // Replaces both devices, so no session, index or counter carries over. Only Bob's configuration
  // can be adjusted, as he is the one who must send a cookie reply in one of the tests.
  void freshPair(const std::function<void(DeviceConfig&)>& bobSettings = {}) {
    inFlight.clear();
    rebuild(*alice);
    rebuild(*bob, bobSettings);
  }
};

TEST_F(CorruptedInputTest, Initiation) {
  auto cases = framingDamage(true);
  // mac1 sits at bytes 116 to 131 and covers all that precedes it, so without a new mac1 every
  // flip here ends as BadMac1. With one, the damage reaches the handshake: byte 87 is the last of
  // the encrypted static key's tag, and byte 115 the last of the timestamp's.
  std::vector<Damage> more = {
      {"sender index", flip(5), Drop::BadMac1},
      {"ephemeral", flip(8), Drop::BadMac1},
      {"static", flip(40), Drop::BadMac1},
      {"timestamp", flip(100), Drop::BadMac1},
      {"mac1", flip(120), Drop::BadMac1},
      {"ephemeral, remac", flip(20), Drop::Unauthentic, true},
      {"low-order ephemeral, remac", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 40, 0); }, Drop::Unauthentic, true},
      {"static, remac", flip(50), Drop::Unauthentic, true},
      {"static tag, remac", flip(87), Drop::Unauthentic, true},
      {"timestamp, remac", flip(90), Drop::Unauthentic, true},
      {"timestamp tag, remac", flip(115), Drop::Unauthentic, true},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expectAllDropped(
      [&] {
        freshPair();
        // There is no session yet, so sending a packet makes Alice emit an initiation, and that is
        // the message captured.
        send(*alice, *bob, packet(*alice, *bob));
        return takeFlight();
      },
      cases);
}

TEST_F(CorruptedInputTest, Response) {
  auto cases = framingDamage(true);
  // The receiver index occupies bytes 8 to 11. Once mac1 is valid again, a wrong index matches no
  // pending handshake, so it is reported as UnknownIndex before any key is tried.
  std::vector<Damage> more = {
      {"sender index", flip(4), Drop::BadMac1},
      {"receiver index", flip(9), Drop::BadMac1},
      {"ephemeral", flip(12), Drop::BadMac1},
      {"mac1", flip(60), Drop::BadMac1},
      {"receiver index, remac", flip(9), Drop::UnknownIndex, true},
      {"ephemeral, remac", flip(30), Drop::Unauthentic, true},
      {"low-order ephemeral, remac", [](auto& b) { std::fill(b.begin() + 12, b.begin() + 44, 0); }, Drop::Unauthentic, true},
      {"empty field tag, remac", flip(50), Drop::Unauthentic, true},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expectAllDropped(
      [&] {
        freshPair();
        send(*alice, *bob, packet(*alice, *bob));
        // Bob gets the intact initiation and answers it, so the captured message is his response
        // and Alice is the receiver under test.
        deliver(takeFlight());
        return takeFlight();
      },
      cases);
}

TEST_F(CorruptedInputTest, CookieReply) {
  auto cases = framingDamage(true);
  // A cookie reply carries no mac1, so there are no remac cases. The nonce fills bytes 8 to 31,
  // the encrypted cookie 32 to 47 and its tag 48 to 63, and a change to any of them fails
  // authentication.
  std::vector<Damage> more = {
      {"receiver index", flip(6), Drop::UnknownIndex},
      {"nonce", flip(8), Drop::Unauthentic},
      {"nonce tail", flip(31), Drop::Unauthentic},
      {"cookie", flip(32), Drop::Unauthentic},
      {"tag", flip(63), Drop::Unauthentic},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expectAllDropped(
      [&] {
        // With a threshold of zero Bob acts as if under load from the first initiation and sends a
        // cookie reply in place of a response.
        freshPair([](DeviceConfig& c) { c.cookieThreshold = 0; });
        send(*alice, *bob, packet(*alice, *bob));
        deliver(takeFlight());
        return takeFlight();
      },
      cases);
}

TEST_F(CorruptedInputTest, Transport) {
  auto cases = framingDamage(false);
  // The counter fills bytes 8 to 15, lowest byte first. Setting byte 8 to zero gives the number of
  // a message already received, and it must be reported as Replayed even though the tag no longer
  // matches. Other counter changes fail decryption, except at the reject limit, which is Expired.
  std::vector<Damage> more = {
      {"receiver index", flip(4), Drop::UnknownIndex},
      {"counter", flip(9), Drop::Unauthentic},
      {"counter of a message already seen", setByte(8, 0), Drop::Replayed},
      {"counter at the reject limit", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 16, 0xff); }, Drop::Expired},
      {"payload", flip(20), Drop::Unauthentic},
      {"tag", [](auto& b) { b.back() ^= 1; }, Drop::Unauthentic},
      {"cut to the minimum", [](auto& b) { b.resize(kTransportMinSize); }, Drop::Unauthentic},
      {"below the minimum", [](auto& b) { b.resize(kTransportMinSize - 1); }, Drop::Malformed},
      {"beyond the maximum", [](auto& b) { b.resize(kTransportMaxSize + 1); }, Drop::Malformed},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expectAllDropped(
      [&] {
        freshPair();
        // The session must exist before the next packet is sent, so that the captured message is
        // transport data and not an initiation.
        establish();
        send(*alice, *bob, packet(*alice, *bob));
        return takeFlight();
      },
      cases);
}

TEST_F(CorruptedInputTest, RandomBytesWithEveryTypeNeverGetAnAnswer) {
  establish();
  // The fixed seed gives the same byte sequence on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 4000; ++i) {
    std::size_t size = rng() % 200;
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // A type from 1 to 4 and zero reserved bytes carry the message past the header check to the
    // code for that type. Messages under four bytes stay fully random.
    if (size >= 4) {
      bytes[0] = static_cast<std::uint8_t>(1 + rng() % 4);
      bytes[1] = bytes[2] = bytes[3] = 0;
    }
    deliver({alice->key, bob->key, bytes});
  }
  EXPECT_TRUE(inFlight.empty());
  EXPECT_TRUE(bob->received.empty());
  // The real session is unharmed.
  send(*alice, *bob, packet(*alice, *bob));
  flush();
  // Nothing had been received before, so exactly one packet shows that the random traffic neither
  // got through nor broke the session.
  EXPECT_EQ(bob->received.size(), 1u);
}

}  // namespace
}  // namespace velon::tunnelnet::wireguard
