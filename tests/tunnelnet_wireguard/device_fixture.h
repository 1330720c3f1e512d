/*
 * Drives several real devices in one process so that a test decides when each message arrives and
 * when time passes. Sending and ticking hand a device's output to `absorb`, which files packets
 * with the node and queues messages; delivering a message feeds the receiver and absorbs its
 * answer in turn. All nodes share one preshared key and one clock, which moves only when a test
 * sets `now` or calls `advance`.
 */
#pragma once
// Devices joined by an in-memory relay, with a fake clock. Messages a device emits are kept in
// `inFlight` until a test delivers them (flush), drops or tampers with them.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "tunnelnet/wireguard/device.h"
#include "tunnelnet/wireguard/messages.h"
#include "tunnelnet_wireguard/packets.h"

namespace velon::tunnelnet::wireguard {

using namespace std::chrono_literals;

struct TestNode {
  std::string name;
  NodePrivateKey privateKey;
  NodePublicKey key;
  std::uint32_t address = 0;
  std::optional<Device> device;
  bool admitting = true;
  int admissions = 0;
  // Read on each wall clock call, so a test can change it without rebuilding the device.
  std::chrono::system_clock::duration wallOffset{};
  std::vector<TunnelPacket> received;
  std::vector<NodePublicKey> unreachable;
};

struct Flight {
  NodePublicKey from;
  NodePublicKey to;
  std::vector<std::uint8_t> bytes;
};

class DeviceFixture : public ::testing::Test {
 protected:
  DeviceFixture() {
    // Must come before the nodes: `rebuild` copies the key into each device's settings.
    psk = generatePresharedKey().value();
    alice = addNode("alice");
    bob = addNode("bob");
  }

  TestNode* addNode(const std::string& name, const std::function<void(DeviceConfig&)>& adjust = {}) {
    auto node = std::make_unique<TestNode>();
    node->name = name;
    node->privateKey = generateNodePrivateKey().value();
    node->key = node->privateKey.publicKey();
    node->address = tunnelAddressFor(node->key);
    TestNode* raw = node.get();
    // The map owns the node through a pointer, so the returned address stays valid as more nodes
    // are added.
    nodes[node->key] = std::move(node);
    rebuild(*raw, adjust);
    return raw;
  }

  // A fresh device with the same key (as after a restart), optionally with changed settings.
  void rebuild(TestNode& n, const std::function<void(DeviceConfig&)>& adjust = {}) {
    DeviceConfig config;
    config.privateKey = n.privateKey;
    config.presharedKey = psk;
    // Counts refusals too, so a test can tell "asked and refused" from "not asked".
    config.admit = [&n](const NodePublicKey&) {
      ++n.admissions;
      return n.admitting;
    };
    // Follows the fake clock: 6 s after `start` with an offset of -1 h, this gives `wallBase`
    // minus 59 min 54 s.
    config.wallClock = [this, &n] { return wallBase + (now - start) + n.wallOffset; };
    // Runs last, so a test can replace any default above, including the key and the callbacks.
    if (adjust) adjust(config);
    // Destroys the old device before the new one is created. What the node itself recorded, such
    // as `received` and `admissions`, survives.
    n.device.reset();
    n.device.emplace(Device::create(std::move(config)).value());
  }

  TestNode& nodeFor(const NodePublicKey& key) { return *nodes.at(key); }

  // Takes in what a device returned: packets for its stack, messages into flight.
  void absorb(TestNode& n, DeviceOutput out) {
    for (auto& p : out.packets) n.received.push_back(std::move(p));
    for (auto& k : out.unreachable) n.unreachable.push_back(k);
    for (auto& m : out.messages) inFlight.push_back({n.key, m.to, std::move(m.bytes)});
  }

  void deliver(const Flight& f) {
    auto it = nodes.find(f.to);
    // Messages to a key without a node vanish silently.
    if (it == nodes.end()) return;
    absorb(*it->second, it->second->device->handleMessage(f.from, f.bytes, now));
  }

  // Delivers everything in flight and everything that causes, in order.
  void flush() {
    // Answers join the back of the queue during the loop, while the clock stands still.
    while (!inFlight.empty()) {
      Flight f = std::move(inFlight.front());
      inFlight.pop_front();
      deliver(f);
    }
  }

  Flight takeFlight() {
    EXPECT_FALSE(inFlight.empty());
    Flight f = std::move(inFlight.front());
    inFlight.pop_front();
    return f;
  }

  void send(TestNode& from, TestNode& to, std::vector<std::uint8_t> packet) {
    auto out = from.device->sendPacket(to.key, packet, now);
    ASSERT_TRUE(out) << out.error().text();
    absorb(from, std::move(*out));
  }

  // `size` counts the payload after the 20-byte IPv4 header, so the default makes a 120-byte
  // packet.
  std::vector<std::uint8_t> packet(TestNode& from, TestNode& to, std::size_t size = 100, std::uint8_t fill = 0xab) {
    return testing::testPacket(from.address, to.address, size, fill);
  }

  void tick(TestNode& n) { absorb(n, n.device->tick(now)); }
  void tickAll() {
    for (auto& [key, node] : nodes) tick(*node);
  }
  // Moves the clock forward, running every timer due on the way.
  void advance(Duration by) {
    TimePoint end = now + by;
    for (int guard = 0;; ++guard) {
      if (guard > 100000) {
        ADD_FAILURE() << "timers never settle";
        return;
      }
      std::optional<TimePoint> next;
      for (auto& [key, node] : nodes) {
        auto t = node->device->nextTick();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) break;
      // A test may have moved `now` past a due timer; the clock must not run backwards.
      now = std::max(now, *next);
      tickAll();
      flush();
    }
    now = end;
    tickAll();
    flush();
  }

  // Alice starts, both sides end with a confirmed session.
  void establish() {
    // The packet waits for the handshake, then travels as the first transport message, which
    // confirms the session to bob.
    send(*alice, *bob, packet(*alice, *bob));
    flush();
    ASSERT_TRUE(alice->device->hasSession(bob->key, now));
    ASSERT_TRUE(bob->device->hasSession(alice->key, now));
    alice->received.clear();
    bob->received.clear();
  }

  std::size_t countInFlight(MessageType type) const {
    std::size_t n = 0;
    for (const auto& f : inFlight) n += messageType(f.bytes) == type ? 1 : 0;
    return n;
  }

  PresharedKey psk;
  TimePoint start = TimePoint{} + std::chrono::hours(1000);
  TimePoint now = start;
  std::chrono::system_clock::time_point wallBase = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  std::map<NodePublicKey, std::unique_ptr<TestNode>> nodes;
  std::deque<Flight> inFlight;
  TestNode* alice = nullptr;
  TestNode* bob = nullptr;
};

}  // namespace velon::tunnelnet::wireguard
