#include "tunnelnet/wireguard/device.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/random.h"
#include "tunnelnet/crypto/memory.h"
#include "tunnelnet/wireguard/cookie.h"
#include "tunnelnet/wireguard/ipv4_header.h"
#include "tunnelnet/wireguard/messages.h"
#include "tunnelnet/wireguard/noise.h"
#include "tunnelnet/wireguard/session.h"

namespace velon::tunnelnet::wireguard {

// Named rather than anonymous: a class of this file with external linkage holds these, and
// in a unity batch an anonymous namespace would give it members of internal linkage.
namespace device_parts {

// All state for one remote node. The index table holds raw pointers to these objects, so one may
// be destroyed only after its sessions and handshake have left that table.
struct Peer {
  NodePublicKey key;
  std::uint32_t address = 0;
  Hash32 mac1Key{};    // for handshake messages we send to this peer
  Hash32 cookieKey{};  // for cookie replies this peer sends us

  // The handshake we started and wait to hear back about.
  std::optional<InitiatorState> handshake;
  // Meaningful only while handshake is set. A completed handshake passes this index on to its
  // session.
  std::uint32_t handshakeIndex = 0;
  std::optional<TimePoint> attemptsStarted;  // first initiation of the current series
  std::optional<TimePoint> lastHandshakeSent;  // initiation or response

  // next: made as responder, unused until the initiator's first transport message confirms it.
  std::unique_ptr<Session> previous;
  // The only session used for sending. The one it replaces moves to previous, where messages still
  // under way can be opened.
  std::unique_ptr<Session> current;
  std::unique_ptr<Session> next;
  // Plaintext packets waiting for a usable session, oldest first.
  std::deque<std::vector<std::uint8_t>> queue;

  std::optional<Mac16> lastMac1;  // of our last handshake message, which a cookie reply binds to
  std::optional<Mac16> cookie;
  TimePoint cookieReceived{};

  std::optional<TimePoint> retransmitAt;
  std::optional<TimePoint> keepaliveAt;     // we received data and have sent nothing since
  std::optional<TimePoint> newHandshakeAt;  // we sent data and have heard nothing since
  std::optional<TimePoint> deferredHandshakeAt;  // packets wait, but a handshake was sent just now
  // When to drop every session, handshake and queued packet of this peer. Each new session pushes
  // it back.
  std::optional<TimePoint> zeroAt;

  ~Peer() {
    if (handshake) handshake->wipe();
    if (cookie) crypto::wipe(*cookie);
  }

  // Returns null when the index belongs to the pending handshake, which shares the index table
  // with the sessions.
  Session* sessionWithIndex(std::uint32_t index) {
    for (Session* s : {current.get(), previous.get(), next.get()}) {
      if (s != nullptr && s->localIndex() == index) return s;
    }
    return nullptr;
  }
  // Timers and a stored cookie do not count, so they go with the peer when tick erases it. True
  // also means that no index points here any more.
  bool idle() const { return !previous && !current && !next && !handshake && queue.empty(); }
};

// What an initiation showed before the device lock was taken: it is decoded and checked without
// the lock, and the owner's admission callback is asked without it.
struct InitiationCheck {
  // Set in this order, each only if the one before holds. A check that stops early, or never runs,
  // therefore reads as refused.
  bool decoded = false;
  bool mac1 = false;
  bool admitted = false;
};

void earliest(std::optional<TimePoint>& best, std::optional<TimePoint> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

}  // namespace device_parts
using namespace device_parts;

// The methods expect the caller to hold the mutex, except checkInitiation, which reads only what
// stays fixed after creation. Member order matters: ownAddress and cookies are initialized from
// config and identity, which must come first.
struct Device::State {
  State(DeviceConfig c, Identity id, const Hash32& ownMac1, const Hash32& ownCookie)
      : config(std::move(c)), identity(std::move(id)), ownAddress(addressOf(identity.publicKey)),
        ownMac1Key(ownMac1), cookies(ownCookie, config.timers.cookieLifetime) {}

  ~State() {
    crypto::wipe(config.privateKey.bytes);
    crypto::wipe(config.presharedKey.bytes);
    crypto::wipe(identity.privateKey.bytes);
  }

  DeviceConfig config;
  Identity identity;
  std::uint32_t ownAddress;
  Hash32 ownMac1Key;
  CookieIssuer cookies;

  std::map<NodePublicKey, std::unique_ptr<Peer>> peers;
  // Maps the local index of each session and pending handshake to its peer. The pointers stay
  // valid as the peers map changes because each Peer is allocated separately.
  std::unordered_map<std::uint32_t, Peer*> indices;
  std::set<NodePublicKey> initiationAllowed;  // used unless config.initiatesToAnyPeer
  // The newest initiation timestamp accepted from each node; kept across disconnects so that a
  // recorded initiation cannot be played back later.
  std::map<NodePublicKey, Tai64n> timestamps;
  std::optional<std::chrono::system_clock::time_point> lastTimestamp;

  TimePoint loadWindowStart{};
  std::size_t loadCount = 0;
  std::size_t previousLoadCount = 0;

  DeviceStats stats;
  mutable std::mutex mutex;

  const Timers& timers() const { return config.timers; }
  std::uint32_t addressOf(const NodePublicKey& key) const {
    return config.addressFor ? config.addressFor(key) : tunnelAddressFor(key);
  }
  // Returns void so that handlers can count a drop and leave in one statement.
  void drop(Drop reason) { ++stats.dropped[static_cast<std::size_t>(reason)]; }

  // ---- peers and indices

  Peer* peerFor(const NodePublicKey& key) {
    // This inserts an empty slot for a new key. The failure path must erase it, since loops over
    // peers dereference every entry.
    auto& slot = peers[key];
    if (!slot) {
      auto mac1 = mac1KeyFor(key);
      auto cookie = cookieKeyFor(key);
      if (!mac1 || !cookie) {
        peers.erase(key);
        return nullptr;
      }
      slot = std::make_unique<Peer>();
      slot->key = key;
      slot->address = addressOf(key);
      slot->mac1Key = *mac1;
      slot->cookieKey = *cookie;
    }
    return slot.get();
  }

  Peer* knownPeer(const NodePublicKey& key) const {
    auto it = peers.find(key);
    return it == peers.end() ? nullptr : it->second.get();
  }

  // The index is not reserved: the caller has to enter it in indices before the lock is released,
  // or a later call could pick the same one.
  Result<std::uint32_t> unusedIndex() {
    for (;;) {
      std::uint32_t index = 0;
      VELON_TRY(fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&index), sizeof index)));
      if (!indices.contains(index)) return index;
    }
  }

  // The index has to be erased first, while the session can still tell it.
  void dropSession(std::unique_ptr<Session>& session) {
    if (!session) return;
    indices.erase(session->localIndex());
    session.reset();
  }

  // Not for a handshake that has succeeded: its index then belongs to the new session, and erasing
  // it here would make that session unreachable. handleResponse clears the fields itself for that
  // reason.
  void clearHandshake(Peer& p) {
    if (!p.handshake) return;
    indices.erase(p.handshakeIndex);
    p.handshake->wipe();
    p.handshake.reset();
    p.retransmitAt.reset();
  }

  // Must run before a Peer with sessions or a handshake is erased; otherwise indices would keep
  // pointers to a destroyed object.
  void forget(Peer& p) {
    dropSession(p.previous);
    dropSession(p.current);
    dropSession(p.next);
    clearHandshake(p);
    p.queue.clear();
  }

  // ---- time

  Tai64n nextTimestamp() {
    auto t = config.wallClock ? config.wallClock() : std::chrono::system_clock::now();
    // Never stamp two initiations alike, even when the clock stands still or steps back.
    if (lastTimestamp && t <= *lastTimestamp) t = *lastTimestamp + std::chrono::system_clock::duration(1);
    // The adjusted value is remembered, so three calls at the same clock reading t yield t, t + 1
    // and t + 2 clock ticks. The receiver refuses a timestamp that is not newer than the last.
    lastTimestamp = t;
    return crypto::tai64n(t);
  }

  Duration jitter() {
    std::uint32_t r = 0;
    if (!fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r))) return Duration::zero();
    auto range = timers().rekeyTimeoutJitter.count();
    // Scales a 32-bit random number to the range, upper end excluded: with 333 ms, r = 2^31 gives
    // 166.5 ms. Without random bytes the retry simply gets no jitter.
    return Duration(static_cast<Duration::rep>(static_cast<double>(range) * r / 4294967296.0));
  }

  // Counts one handshake message and tells whether there are too many, so it must be called once
  // per message. With a threshold of 20, the 21st message within a second turns it on, and it
  // stays on throughout the next window, so the answer does not flip at each window's start. A
  // threshold of 0 means always under load.
  bool underLoad(TimePoint now) {
    if (now - loadWindowStart >= std::chrono::seconds(1) || now < loadWindowStart) {
      // A window that began two seconds ago or more was followed by a quiet spell, so its count no
      // longer matters.
      previousLoadCount = now - loadWindowStart < std::chrono::seconds(2) ? loadCount : 0;
      loadCount = 0;
      loadWindowStart = now;
    }
    ++loadCount;
    std::size_t threshold = config.cookieThreshold;
    return threshold == 0 || loadCount > threshold || previousLoadCount > threshold;
  }

  // Without a result here, stampMacs writes zeros for mac2.
  std::optional<Mac16> freshCookie(const Peer& p, TimePoint now) const {
    if (p.cookie && now - p.cookieReceived < timers().cookieLifetime) return p.cookie;
    return std::nullopt;
  }

  // ---- sending

  bool sendable(const Peer& p, TimePoint now) const { return p.current && p.current->usable(now, timers()); }

  // Governs only handshakes we start, renewals included. Answering a peer's initiation depends on
  // the admit callback instead.
  bool mayInitiate(const NodePublicKey& key) const {
    return config.initiatesToAnyPeer || initiationAllowed.contains(key);
  }

  void startHandshake(Peer& p, TimePoint now, DeviceOutput& out) {
    if (p.handshake) return;  // the retransmission timer looks after it
    if (!mayInitiate(p.key)) return;
    // At most one handshake per rekey timeout. Right after our response, the initiator's
    // confirmation is the likely next thing; only if it does not come do we start our own.
    if (p.lastHandshakeSent && now - *p.lastHandshakeSent < timers().rekeyTimeout) {
      // Deferred only when packets wait. For example, after a response at 10 s, a packet queued at
      // 12 s sets this to 15 s with the default timeout.
      if (!p.queue.empty() && !p.deferredHandshakeAt) p.deferredHandshakeAt = *p.lastHandshakeSent + timers().rekeyTimeout;
      return;
    }
    p.deferredHandshakeAt.reset();
    // Starts the time budget of the whole series. Retransmissions call sendInitiation directly and
    // so do not extend it.
    p.attemptsStarted = now;
    sendInitiation(p, now, out);
  }

  // Each attempt is a new handshake with its own index, ephemeral key and timestamp, not a resend
  // of the same bytes. A late response to an earlier attempt finds its index gone.
  void sendInitiation(Peer& p, TimePoint now, DeviceOutput& out) {
    clearHandshake(p);
    p.lastHandshakeSent = now;
    // Armed first, so that a local failure below is retried like a lost message.
    p.retransmitAt = now + timers().rekeyTimeout + jitter();
    auto index = unusedIndex();
    auto ephemeral = newEphemeralPrivate();
    if (!index || !ephemeral) return drop(Drop::Internal);
    auto created = createInitiation(identity, p.key, *index, *ephemeral, nextTimestamp());
    crypto::wipe(*ephemeral);
    if (!created) return drop(Drop::Internal);
    auto bytes = encode(created->message);
    auto mac1 = stampMacs(bytes, p.mac1Key, freshCookie(p, now));
    if (!mac1) {
      created->state.wipe();
      return drop(Drop::Internal);
    }
    // This copies the state, so the original needs its own wipe.
    p.handshake = created->state;
    created->state.wipe();
    p.handshakeIndex = *index;
    indices[*index] = &p;
    p.lastMac1 = *mac1;
    out.messages.push_back({p.key, std::move(bytes)});
  }

  // Requires a usable current session, which callers check with sendable. An empty packet is a
  // keepalive.
  void sendOnCurrent(Peer& p, std::span<const std::uint8_t> packet, TimePoint now, DeviceOutput& out) {
    Session& s = *p.current;
    auto message = s.seal(packet);
    if (!message) return drop(Drop::Internal);
    out.messages.push_back({p.key, std::move(*message)});
    // Whatever we send shows the peer that we are alive, so a pending keepalive is no longer
    // needed.
    p.keepaliveAt.reset();
    // Armed by data only, since a keepalive calls for no answer. Later packets do not move it:
    // with the defaults, a new handshake starts 15 s after the first unanswered one.
    if (!packet.empty() && !p.newHandshakeAt) p.newHandshakeAt = now + timers().keepaliveTimeout + timers().rekeyTimeout;
    // The message count applies to both sides, the age only to the initiator, so that both do not
    // renew at the same moment. The old session stays in use until the new one is ready.
    if (s.sendCounter() >= timers().rekeyAfterMessages ||
        (s.initiator() && now - s.created() >= timers().rekeyAfterTime)) {
      startHandshake(p, now, out);
    }
  }

  void flushQueue(Peer& p, TimePoint now, DeviceOutput& out) {
    // Checked again for every packet because each send uses up part of the session. What cannot be
    // sent stays queued in order.
    while (!p.queue.empty() && sendable(p, now)) {
      auto packet = std::move(p.queue.front());
      p.queue.pop_front();
      sendOnCurrent(p, packet, now, out);
    }
  }

  void enqueue(Peer& p, std::span<const std::uint8_t> packet) {
    if (p.queue.size() >= kMaxQueuedPackets) {
      // The oldest packet makes room, so the newest 128 are kept.
      p.queue.pop_front();
      drop(Drop::QueueOverflow);
    }
    p.queue.emplace_back(packet.begin(), packet.end());
  }

  // Works from the sender's key alone and creates no Peer, since the message has not been
  // authenticated yet.
  void sendCookieReply(const NodePublicKey& to, std::span<const std::uint8_t> message, std::uint32_t receiver,
                       TimePoint now, DeviceOutput& out) {
    auto reply = cookies.reply(message, receiver, to, now);
    if (!reply) return drop(Drop::Internal);
    ++stats.cookieRepliesSent;
    out.messages.push_back({to, std::move(*reply)});
  }

  // ---- receiving

  // Decodes and checks what needs no state, and asks admission: all without the lock.
  InitiationCheck checkInitiation(const NodePublicKey& from, std::span<const std::uint8_t> bytes) const {
    // Cheap checks come first. Without an admit callback no node is admitted.
    InitiationCheck check;
    check.decoded = decodeInitiation(bytes).has_value();
    if (!check.decoded) return check;
    check.mac1 = mac1Valid(bytes, ownMac1Key);
    if (!check.mac1) return check;
    // Asked before any reply, even a cookie reply, so that a refused node hears nothing.
    check.admitted = config.admit && config.admit(from);
    return check;
  }

  void handleInitiation(const NodePublicKey& from, std::span<const std::uint8_t> bytes, const InitiationCheck& check,
                        TimePoint now, DeviceOutput& out) {
    // The outcome of the unlocked checks is counted here because the statistics need the lock.
    if (!check.decoded) return drop(Drop::Malformed);
    if (!check.mac1) return drop(Drop::BadMac1);
    if (!check.admitted) return drop(Drop::NotAdmitted);
    auto message = decodeInitiation(bytes);
    if (!message) return drop(Drop::Malformed);
    // Comes before the public-key work below, so that under load only senders that return a valid
    // cookie can cause it.
    if (underLoad(now) && !cookies.mac2Valid(bytes, from, now)) {
      return sendCookieReply(from, bytes, message->sender, now, out);
    }

    auto consumed = consumeInitiation(identity, *message);
    if (!consumed) return drop(Drop::Unauthentic);
    // Clears the handshake secrets on every return below, early ones included.
    struct Wiper {
      ConsumedInitiation& c;
      ~Wiper() { c.wipe(); }
    } wiper{*consumed};
    // The key proven inside the message must be the one the relay named as its sender.
    if (consumed->initiator != from) return drop(Drop::WrongSender);
    auto last = timestamps.find(from);
    // An equal timestamp is refused too, so a repeated copy of an accepted initiation goes no
    // further.
    if (last != timestamps.end() && consumed->timestamp <= last->second) return drop(Drop::StaleTimestamp);

    auto index = unusedIndex();
    auto ephemeral = newEphemeralPrivate();
    if (!index || !ephemeral) return drop(Drop::Internal);
    auto response = createResponse(*consumed, config.presharedKey, *index, *ephemeral);
    crypto::wipe(*ephemeral);
    if (!response) return drop(Drop::Unauthentic);  // a low-order ephemeral key
    auto session = Session::create(response->keys, *index, consumed->initiatorIndex, false, now);
    if (!session) return drop(Drop::Internal);
    // The peer entry is made only now, after the initiation has been authenticated.
    Peer* p = peerFor(from);
    if (p == nullptr) return drop(Drop::Internal);
    auto bytesOut = encode(response->message);
    auto mac1 = stampMacs(bytesOut, p->mac1Key, freshCookie(*p, now));
    if (!mac1) return drop(Drop::Internal);

    // Everything that can fail lies above this point. An initiation that fails earlier neither
    // uses up its timestamp nor replaces a session.
    timestamps[from] = consumed->timestamp;
    // A newer initiation replaces a session that was never confirmed. Sending continues on current
    // until the initiator uses the new one.
    dropSession(p->next);
    p->next = std::move(*session);
    indices[*index] = p;
    p->lastMac1 = *mac1;
    // Holds back a handshake of our own for one rekey timeout while the confirmation is on its
    // way.
    p->lastHandshakeSent = now;
    // With the default of 180 s this is 540 s from now.
    p->zeroAt = now + 3 * timers().rejectAfterTime;
    out.messages.push_back({from, std::move(bytesOut)});
    out.authenticated = true;
  }

  void handleResponse(const NodePublicKey& from, std::span<const std::uint8_t> bytes, TimePoint now,
                      DeviceOutput& out) {
    auto message = decodeResponse(bytes);
    if (!message) return drop(Drop::Malformed);
    if (!mac1Valid(bytes, ownMac1Key)) return drop(Drop::BadMac1);
    auto it = indices.find(message->receiver);
    if (it == indices.end()) return drop(Drop::UnknownIndex);
    Peer& p = *it->second;
    if (p.key != from) return drop(Drop::WrongSender);
    // The index may belong to a session rather than a pending handshake, for instance when a
    // response arrives twice.
    if (!p.handshake || p.handshakeIndex != message->receiver) return drop(Drop::UnknownIndex);
    if (underLoad(now) && !cookies.mac2Valid(bytes, from, now)) {
      return sendCookieReply(from, bytes, message->sender, now, out);
    }

    auto keys = consumeResponse(identity, *p.handshake, config.presharedKey, *message);
    // The handshake stays pending, so a bogus response cannot cancel it and the real one can still
    // arrive.
    if (!keys) return drop(Drop::Unauthentic);
    out.authenticated = true;
    auto session = Session::create(*keys, p.handshakeIndex, message->sender, true, now);
    if (!session) return drop(Drop::Internal);
    // The handshake's index now names the session.
    p.handshake->wipe();
    p.handshake.reset();
    p.retransmitAt.reset();
    p.attemptsStarted.reset();
    // At most one older session is kept. current is usable at once, because the response has
    // already proven that the peer holds the keys.
    dropSession(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(*session);
    p.zeroAt = now + 3 * timers().rejectAfterTime;
    p.newHandshakeAt.reset();
    ++stats.sessionsEstablished;

    // Remembered in order to see whether the flush sent anything.
    std::size_t before = out.messages.size();
    flushQueue(p, now, out);
    // With nothing queued, a keepalive tells the responder that the session is confirmed.
    if (out.messages.size() == before && sendable(p, now)) sendOnCurrent(p, {}, now, out);
  }

  void handleCookieReply(const NodePublicKey& from, std::span<const std::uint8_t> bytes, TimePoint now) {
    auto message = decodeCookieReply(bytes);
    if (!message) return drop(Drop::Malformed);
    auto it = indices.find(message->receiver);
    if (it == indices.end()) return drop(Drop::UnknownIndex);
    Peer& p = *it->second;
    if (p.key != from) return drop(Drop::WrongSender);
    if (!p.lastMac1) return drop(Drop::Unauthentic);
    auto cookie = openCookieReply(*message, p.cookieKey, *p.lastMac1);
    if (!cookie) return drop(Drop::Unauthentic);
    // Nothing is resent now. The cookie goes into the next handshake message, normally the
    // retransmission already scheduled.
    p.cookie = *cookie;
    p.cookieReceived = now;
    p.lastMac1.reset();  // one cookie per message sent
    ++stats.cookiesReceived;
  }

  void handleTransport(const NodePublicKey& from, std::span<const std::uint8_t> bytes, TimePoint now,
                       DeviceOutput& out) {
    auto header = decodeTransportHeader(bytes);
    if (!header) return drop(Drop::Malformed);
    auto it = indices.find(header->receiver);
    if (it == indices.end()) return drop(Drop::UnknownIndex);
    Peer& p = *it->second;
    if (p.key != from) return drop(Drop::WrongSender);
    Session* s = p.sessionWithIndex(header->receiver);
    if (s == nullptr) return drop(Drop::UnknownIndex);
    auto plain = s->open(*header, bytes, now, timers());
    if (!plain) {
      switch (plain.error()) {
        case OpenFailure::Expired: return drop(Drop::Expired);
        case OpenFailure::Replayed: return drop(Drop::Replayed);
        case OpenFailure::Unauthentic: return drop(Drop::Unauthentic);
      }
      // Reached only for an error value outside the cases above.
      return;
    }
    out.authenticated = true;

    // Has to be determined before the moves below empty next. s itself stays valid, since moving a
    // unique_ptr leaves the session where it is.
    bool confirmed = s == p.next.get();
    if (confirmed) {
      dropSession(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      ++stats.sessionsEstablished;
    }
    // Any authentic message, a keepalive included, shows that the peer still answers.
    p.newHandshakeAt.reset();
    // The initiator renews a session nearing its end before the peer stops accepting it.
    if (s == p.current.get() && s->initiator() &&
        now - s->created() >= timers().rejectAfterTime - timers().keepaliveTimeout - timers().rekeyTimeout) {
      // With the defaults this starts at an age of 180 - 10 - 5 = 165 s, leaving 15 s to finish
      // before the session expires.
      startHandshake(p, now, out);
    }
    // Packets queued while the session awaited confirmation can leave now that it is current.
    if (confirmed) flushQueue(p, now, out);

    if (plain->empty()) return;  // a keepalive
    auto ip = readIpv4Header(*plain);
    if (!ip) return drop(Drop::BadInnerPacket);
    // A peer may send only from its own tunnel address, so it cannot pose as another node inside
    // the tunnel.
    if (ip->source != p.address) return drop(Drop::WrongSource);
    // Cuts off the padding: a 52-byte packet padded to a multiple of 16 arrives as 64 bytes and
    // leaves here as 52.
    plain->resize(ip->totalLength);
    out.packets.push_back({p.key, std::move(*plain)});
    // Keepalives return before this line; otherwise two silent peers would go on answering each
    // other's keepalives. Further data does not postpone the deadline.
    if (!p.keepaliveAt) p.keepaliveAt = now + timers().keepaliveTimeout;
  }

  // ---- timers

  void expireSessions(Peer& p, TimePoint now) {
    // Goes over the slots by address because dropSession has to empty them.
    for (auto* slot : {&p.previous, &p.current, &p.next}) {
      if (*slot && now - (*slot)->created() >= timers().rejectAfterTime) dropSession(*slot);
    }
  }

  void tickPeer(Peer& p, TimePoint now, DeviceOutput& out) {
    if (p.retransmitAt && now >= *p.retransmitAt) {
      // With a 90 s budget and 5 s plus jitter between attempts, about 17 or 18 initiations go out
      // before giving up. The waiting packets are then discarded and the caller is told.
      if (p.attemptsStarted && now - *p.attemptsStarted >= timers().rekeyAttemptTime) {
        clearHandshake(p);
        p.attemptsStarted.reset();
        p.queue.clear();
        out.unreachable.push_back(p.key);
      } else {
        sendInitiation(p, now, out);
      }
    }
    if (p.keepaliveAt && now >= *p.keepaliveAt) {
      // Each deadline is cleared before acting on it, so that the action may set it anew.
      p.keepaliveAt.reset();
      if (sendable(p, now)) sendOnCurrent(p, {}, now, out);
    }
    if (p.newHandshakeAt && now >= *p.newHandshakeAt) {
      p.newHandshakeAt.reset();
      startHandshake(p, now, out);
    }
    if (p.deferredHandshakeAt && now >= *p.deferredHandshakeAt) {
      p.deferredHandshakeAt.reset();
      // A session may have come up since the deferral, or the queue may have emptied; in either
      // case no handshake is needed.
      if (!p.queue.empty() && !sendable(p, now)) startHandshake(p, now, out);
    }
    expireSessions(p, now);
    if (p.zeroAt && now >= *p.zeroAt) {
      forget(p);
      // Cleared so that nextTick does not keep reporting a deadline that has passed.
      p.zeroAt.reset();
    }
  }

  // Covers each deadline tickPeer acts on, session expiry included. A new timer has to be added in
  // both places, or the caller would not wake up for it. The result may already lie in the past.
  std::optional<TimePoint> nextTick() const {
    std::optional<TimePoint> best;
    for (const auto& [key, peer] : peers) {
      const Peer& p = *peer;
      earliest(best, p.retransmitAt);
      earliest(best, p.keepaliveAt);
      earliest(best, p.newHandshakeAt);
      earliest(best, p.deferredHandshakeAt);
      earliest(best, p.zeroAt);
      for (const Session* s : {p.previous.get(), p.current.get(), p.next.get()}) {
        if (s != nullptr) earliest(best, s->created() + timers().rejectAfterTime);
      }
    }
    return best;
  }
};

Device::Device(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moves and the destructor are defined here, where State is a complete type. Moving hands over the
// pointer, so the mutex and the peers stay in place; the source must not be used afterwards.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

Result<Device> Device::create(DeviceConfig config) {
  // Copies the private key before config is moved into the state. Both copies are wiped when the
  // state is destroyed.
  Identity identity{config.privateKey, config.privateKey.publicKey()};
  auto mac1 = VELON_TRY_WRAP(mac1KeyFor(identity.publicKey), "create tunnel device");
  auto cookie = VELON_TRY_WRAP(cookieKeyFor(identity.publicKey), "create tunnel device");
  return Device(std::make_unique<State>(std::move(config), std::move(identity), mac1, cookie));
}

NodePublicKey Device::publicKey() const { return state_->identity.publicKey; }

std::uint32_t Device::tunnelAddress() const { return state_->ownAddress; }

DeviceOutput Device::handleMessage(const NodePublicKey& from, std::span<const std::uint8_t> message, TimePoint now) {
  DeviceOutput out;
  auto type = messageType(message);
  // Remains all false unless the check below runs.
  InitiationCheck initiation;
  // identity and config do not change after creation: read without the lock.
  bool fromSelf = from == state_->identity.publicKey;
  // Since the mutex is not held here, a slow admission callback does not block other calls.
  if (!fromSelf && type == MessageType::Initiation) initiation = state_->checkInitiation(from, message);

  std::lock_guard lock(state_->mutex);
  if (fromSelf) {
    state_->drop(Drop::WrongSender);
    return out;
  }
  if (!type) {
    state_->drop(Drop::Malformed);
    return out;
  }
  switch (*type) {
    case MessageType::Initiation: state_->handleInitiation(from, message, initiation, now, out); break;
    case MessageType::Response: state_->handleResponse(from, message, now, out); break;
    case MessageType::CookieReply: state_->handleCookieReply(from, message, now); break;
    case MessageType::Transport: state_->handleTransport(from, message, now, out); break;
  }
  return out;
}

Result<DeviceOutput> Device::sendPacket(const NodePublicKey& to, std::span<const std::uint8_t> ipv4Packet,
                                        TimePoint now) {
  if (ipv4Packet.size() > kTunnelMtu) {
    return fail("send packet: " + std::to_string(ipv4Packet.size()) + " bytes exceed the tunnel MTU of " +
                std::to_string(kTunnelMtu));
  }
  // A bad packet is reported as an error, whereas a peer we may not contact leads to a counted
  // drop and an empty output further down.
  if (!readIpv4Header(ipv4Packet)) return fail("send packet: not an IPv4 packet");
  std::lock_guard lock(state_->mutex);
  if (to == state_->identity.publicKey) return fail("send packet: the destination is this node");
  DeviceOutput out;
  // Checked in the same locked section as the send, so a disconnect cannot slip in between.
  if (!state_->mayInitiate(to)) {
    Peer* known = state_->knownPeer(to);
    // A session the peer made and has yet to confirm will flush the queue; nothing else will.
    bool awaitsConfirmation = known != nullptr && known->next != nullptr;
    // Without permission to initiate, packets may still use a session the peer has set up.
    if (known == nullptr || (!state_->sendable(*known, now) && !awaitsConfirmation)) {
      state_->drop(Drop::NotInitiated);
      return out;
    }
  }
  Peer* p = state_->peerFor(to);
  if (p == nullptr) return fail("send packet: cannot set up peer " + to.text());
  if (state_->sendable(*p, now)) {
    state_->sendOnCurrent(*p, ipv4Packet, now, out);
  } else {
    // Queued first, because startHandshake defers a handshake only when it finds packets waiting.
    state_->enqueue(*p, ipv4Packet);
    state_->startHandshake(*p, now, out);
  }
  return out;
}

DeviceOutput Device::tick(TimePoint now) {
  std::lock_guard lock(state_->mutex);
  DeviceOutput out;
  // The iterator advances by hand since the loop erases entries. An idle peer has no entry in
  // indices, so it can go without forget.
  for (auto it = state_->peers.begin(); it != state_->peers.end();) {
    state_->tickPeer(*it->second, now, out);
    // A peer with nothing left holds no secrets worth keeping.
    it = it->second->idle() ? state_->peers.erase(it) : std::next(it);
  }
  return out;
}

std::optional<TimePoint> Device::nextTick() const {
  std::lock_guard lock(state_->mutex);
  return state_->nextTick();
}

// Only records permission; the handshake starts when there is a packet to send.
void Device::allowInitiation(const NodePublicKey& peer) {
  std::lock_guard lock(state_->mutex);
  state_->initiationAllowed.insert(peer);
}

void Device::peerAbsent(const NodePublicKey& peer, TimePoint now, Duration retryIn) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->peers.find(peer);
  if (it == state_->peers.end()) return;
  auto& p = *it->second;
  if (!p.handshake || !p.retransmitAt) return;
  p.retransmitAt = std::min(*p.retransmitAt, now + retryIn);
}

void Device::disconnect(const NodePublicKey& peer) {
  std::lock_guard lock(state_->mutex);
  // Also withdraws permission, so later packets do not bring the connection back. The peer can
  // still initiate if the admission callback accepts it.
  state_->initiationAllowed.erase(peer);
  auto it = state_->peers.find(peer);
  if (it == state_->peers.end()) return;
  state_->forget(*it->second);
  state_->peers.erase(it);
}

std::optional<NodePublicKey> Device::peerForAddress(std::uint32_t tunnelAddress) const {
  std::lock_guard lock(state_->mutex);
  std::optional<NodePublicKey> found;
  for (const auto& [key, peer] : state_->peers) {
    if (peer->address != tunnelAddress) continue;
    // Two peers with the same address give no result rather than an arbitrary choice. Only peers
    // that have an entry at the moment are searched.
    if (found) return std::nullopt;
    found = key;
  }
  return found;
}

bool Device::hasSession(const NodePublicKey& peer, TimePoint now) const {
  std::lock_guard lock(state_->mutex);
  const Peer* p = state_->knownPeer(peer);
  // A session made as responder does not count until the initiator has confirmed it.
  return p != nullptr && state_->sendable(*p, now);
}

DeviceStats Device::stats() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the counters are consistent with each other.
  return state_->stats;
}

}  // namespace velon::tunnelnet::wireguard
