#pragma once
// A WireGuard node as a state machine without I/O. Peers are named by their Curve25519 public
// keys, not by network addresses: the transport (a DERP relay) delivers "packet from key K" and
// takes "send packet to key K". The caller feeds in what arrives, what the local stack wants to
// send and the passing of time, and carries out what comes back:
//
//   handleMessage(from, bytes, now)  a message the relay delivered from key `from`
//   sendPacket(to, ipv4Packet, now)  an IPv4 packet for the peer `to` (start a handshake and
//                                    queue it when there is no session yet)
//   tick(now)                        timers: handshake retransmission and giving up, keepalives,
//                                    rekeying, expiry and wiping of old keys; call it at
//                                    nextTick() (or more often; extra calls do nothing)
//
// Each returns a DeviceOutput: `messages` go to the relay (in order, each to its key),
// `packets` are decrypted IPv4 packets for the stack, `unreachable` names peers whose handshake
// attempts ran out (their queued packets were dropped).
//
// Any node may start a session with us. The admission callback is asked with the public key of
// every node that sends us a handshake initiation, before we do any work for it; a refused node
// gets no response at all. It is asked with the key the relay names as the sender, and the
// initiation is only accepted when its encrypted static key is that key, so the decision is
// about the initiator's static key. The callback can therefore be asked about an initiation that
// then fails a later check (a replay, say): it should decide, not count connections. Nodes we
// send to ourselves are not asked about. disconnect(key) forgets a peer's sessions: what it
// sends next needs a new handshake, and so a new admission decision.
//
// Initiating: with initiatesToAnyPeer off, this node starts handshakes only with the peers
// allowInitiation() named (disconnect withdraws it). For any other peer it only answers: a packet
// to it without a session is dropped (counted as NotInitiated), and no timer (rekeying,
// unanswered data, retries) sends it an initiation. Such a peer keeps the sessions it starts
// itself, and renews them itself too.
//
// Cryptokey routing: a decrypted packet is handed out only when its IPv4 source is the tunnel
// address derived from the sending peer's key (tunnelAddressFor), so `TunnelPacket::from` is
// the proven sender. Addresses have 22 bits and can collide: the key, not the address, names a
// peer. peerForAddress() maps a tunnel address back to a known peer while that is unambiguous.
//
// Thread safety: every member function may be called from any thread; the Device locks itself.
// It never calls out while it holds its lock: the admission callback runs before it, so it may
// take locks of its owner and the owner may call into the Device meanwhile. A moved-from Device
// may only be destroyed or assigned to.
//
// Peers need no configuration: a peer exists from our first packet to it or its first admitted
// initiation, and is forgotten (with its keys) once it has no session, handshake or queued
// packet left, at the latest REJECT_AFTER_TIME after its last handshake.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"
#include "tunnelnet/wireguard/constants.h"

namespace velon::tunnelnet::wireguard {

using AdmissionCheck = std::function<bool(const NodePublicKey& initiator)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;
using AddressRule = std::function<std::uint32_t(const NodePublicKey& key)>;

struct DeviceConfig {
  NodePrivateKey privateKey;
  // Mixed into every session's keys, on both sides.
  PresharedKey presharedKey;
  // No callback admits nobody.
  AdmissionCheck admit;
  // Off: handshakes of ours go only to peers named by allowInitiation().
  bool initiatesToAnyPeer = true;
  Timers timers;
  // Above this many handshake messages in a second we are under load and answer handshake
  // messages without a valid mac2 with a cookie reply instead of doing the Diffie-Hellman
  // work. 0 asks for cookies always.
  std::size_t cookieThreshold = kDefaultCookieThreshold;
  // The time stamped into initiations (peers refuse one not newer than the last they saw from
  // us); empty means the system clock.
  WallClock wallClock;
  // The tunnel address of a key; tunnelAddressFor when empty (tests make addresses collide).
  AddressRule addressFor;

  static constexpr std::size_t kDefaultCookieThreshold = 50;
};

struct WireMessage {
  NodePublicKey to;
  std::vector<std::uint8_t> bytes;
};

struct TunnelPacket {
  NodePublicKey from;
  std::vector<std::uint8_t> bytes;
};

struct DeviceOutput {
  std::vector<WireMessage> messages;
  std::vector<TunnelPacket> packets;
  std::vector<NodePublicKey> unreachable;
  // The message handled was proven to come from its sender: a transport message that
  // decrypted, or a handshake message that passed every check. Anyone on the path can name
  // any sender; only such a message says where that sender really is.
  bool authenticated = false;
};

// Why an incoming message or packet was dropped (for counters and tests; nothing is sent back).
enum class Drop : std::size_t {
  Malformed,       // wrong size, type or reserved bytes
  BadMac1,         // not addressed to our static key
  NotAdmitted,     // the admission callback refused the initiator
  WrongSender,     // the relay's sender key is not the peer the message belongs to
  UnknownIndex,    // no handshake or session of ours has that index
  Unauthentic,     // decryption or authentication failed
  StaleTimestamp,  // an initiation not newer than the last one accepted from that peer
  Replayed,        // a transport counter already seen or below the window
  Expired,         // the session is too old or its counter exhausted
  BadInnerPacket,  // the decrypted payload is not an IPv4 packet
  WrongSource,     // the inner IPv4 source is not the peer's tunnel address
  QueueOverflow,   // a packet waiting for a handshake was pushed out by newer ones
  NotInitiated,    // a packet for a peer without a session, which we may not start one with
  Internal,        // a local failure (random source, crypto library)
  Count,
};

struct DeviceStats {
  std::uint64_t sessionsEstablished = 0;  // as initiator, or as responder once confirmed
  std::uint64_t cookieRepliesSent = 0;
  std::uint64_t cookiesReceived = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(Drop::Count)> dropped{};
  std::uint64_t droppedFor(Drop reason) const { return dropped[static_cast<std::size_t>(reason)]; }
};

class Device {
 public:
  static Result<Device> create(DeviceConfig config);
  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;
  ~Device();

  NodePublicKey publicKey() const;
  std::uint32_t tunnelAddress() const;

  // Bad, foreign or replayed input is dropped (counted in stats()) and never answered, except
  // that a node under load answers an admitted sender's handshake with a cookie reply.
  DeviceOutput handleMessage(const NodePublicKey& from, std::span<const std::uint8_t> message, TimePoint now);

  // Fails for a packet that is not IPv4, is longer than the tunnel MTU (1280) or is addressed to
  // this node's own key. A packet for a peer we may not initiate to and have no session with is
  // dropped (stats) with nothing to send.
  Result<DeviceOutput> sendPacket(const NodePublicKey& to, std::span<const std::uint8_t> ipv4Packet, TimePoint now);

  DeviceOutput tick(TimePoint now);
  // When tick() next has something to do; nullopt when nothing is pending.
  std::optional<TimePoint> nextTick() const;

  // Lets this node start handshakes with the peer (see initiatesToAnyPeer).
  void allowInitiation(const NodePublicKey& peer);
  // Forgets the peer's sessions, handshake and queued packets, and withdraws allowInitiation.
  void disconnect(const NodePublicKey& peer);
  // The relay said the peer is not connected: a handshake of ours waiting for its answer is
  // sent again within retryIn instead of after the full rekey timeout, so that a peer coming
  // back is met soon (its answer to the lost initiation would never come anyway).
  void peerAbsent(const NodePublicKey& peer, TimePoint now, Duration retryIn);

  // The known peer whose tunnel address this is; nullopt when none is known, or when two known
  // peers share the address (22-bit addresses can collide) and the answer would be a guess.
  std::optional<NodePublicKey> peerForAddress(std::uint32_t tunnelAddress) const;
  // True when packets to this peer go out at once (a confirmed, unexpired session).
  bool hasSession(const NodePublicKey& peer, TimePoint now) const;

  DeviceStats stats() const;

 private:
  struct State;
  explicit Device(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velon::tunnelnet::wireguard
