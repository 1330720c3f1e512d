// The relay's protocol core as the internet drives it: several clients on a login shard and two
// forwarding shards, each sending request heads, logins and then frames (packets to known and
// unknown keys, pings, notes, frames over the limits, frames in pieces) in an order the input
// chooses, with the mail between shards delivered, held or reordered as the input says, and
// clients that read, stop reading or vanish. In a region of several relays, clients may log in
// with the region's key (right or wrong) and send the mesh frames (watch, forward, close), and
// the relay's own link to another relay is fed that relay's side (its upgrade answer, login,
// reports of its clients, pings, anything else). Invariants checked after every step:
//   - a packet reaches only the connection of the key it was sent to, from the key that sent it
//     (or that a relay of the region forwarded it from); a mesh connection gets no packets, and
//     only a proven one hears of the relay's clients;
//   - the link carries only packets the relay's own clients sent: one hop, never a forwarded one;
//   - nothing reaches a connection after it is gone (its owner is freed with it: ASan watches);
//   - every queue holds at most its cap beside the relay's own notices, the figures' queued
//     bytes are the queues' sum, and the budget holds for all of them together;
//   - once every connection and mail is gone, every byte charged to the budget has come back.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "core/connection.h"
#include "core/hub.h"
#include "core/mesh.h"
#include "core/shard.h"
#include "fixed_key.h"
#include "support.h"
#include "tunnelnet/derp/frame.h"

using namespace velon;
using namespace velon::relay;
namespace derp = velon::tunnelnet::derp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSlots = 6;
constexpr std::size_t kKeys = 4;  // clients share keys: a key may log in twice

struct Owner final : ConnectionOwner {
  void outputReady() override { ++wakes; }
  void moveRequested(std::uint32_t shard) override { requested = shard; }
  int wakes = 0;
  std::optional<std::uint32_t> requested;
};

// One client of the relay and what it has seen.
struct Slot {
  std::unique_ptr<Owner> owner;
  std::unique_ptr<Connection> connection;
  std::uint8_t keyIndex = 0;
  bool upgraded = false;     // sent the upgrade: its answer is 101 (unless fast start) and frames
  bool fastStart = false;
  bool headSeen = false;     // the 101 answer has been taken off its output
  bool plainHttp = false;    // sent some other request: its output is one HTTP answer
  bool lost = false;         // its output came in a way this client does not follow further
  bool misaligned = false;   // sent a frame header without its frame: no more frames from it
  derp::FrameDecoder decoder;
  std::vector<std::uint8_t> pending;  // the rest of a frame sent in part
};

struct Sent {
  tunnelnet::NodePublicKey from;
  tunnelnet::NodePublicKey to;
  std::vector<std::uint8_t> packet;
  auto operator<=>(const Sent&) const = default;
};

class World {
 public:
  World(FuzzedDataProvider& input) : input_(input) {
    RelayLimits limits;
    // Profiles 3 to 5 are 0 to 2 in a region of several relays.
    int profile = input.ConsumeIntegralInRange<int>(0, 5);
    switch (profile % 3) {
      case 0:  // small caps, a budget that several queues fill
        limits.sendQueueBytes = 2048;
        limits.memoryBudgetBytes = 6 * 1024;
        break;
      case 1:  // a cap that shrinks under pressure
        limits.sendQueueBytes = 64 * 1024;
        limits.memoryBudgetBytes = 96 * 1024;
        break;
      default:  // rates that a burst of frames breaks
        limits.sendQueueBytes = 8 * 1024;
        limits.memoryBudgetBytes = 32 * 1024;
        limits.framesPerSecond = 50;
        limits.framesBurst = 60;
        limits.bytesPerSecond = 20'000;
        limits.bytesBurst = 30'000;
        break;
    }
    limits.maxFrameSize = 4096;
    limits.upgradeDeadline = std::chrono::seconds(5);
    limits.loginDeadline = std::chrono::seconds(5);
    limits.keepAliveInterval = std::chrono::seconds(30);
    RelayIdentity identity;
    identity.privateKey = fuzz::fixedKey(100);
    identity.publicKey = identity.privateKey.publicKey();
    ServedDocuments documents;
    documents.relayListJson = "{}";
    hub_ = std::make_unique<Hub>(identity, limits, documents, now_);
    if (profile >= 3) {
      MeshSetup mesh;
      mesh.key = meshKey(0x5a);
      mesh.peers = {"peer.test:443"};
      hub_->setMesh(std::move(mesh));
    }
    shards_.push_back(std::make_unique<Shard>(*hub_, 0, Shard::Role::Login));
    shards_.push_back(std::make_unique<Shard>(*hub_, 1));
    shards_.push_back(std::make_unique<Shard>(*hub_, 2));
    for (std::size_t i = 0; i < kKeys; ++i) {
      keys_[i] = fuzz::fixedKey(static_cast<std::uint8_t>(i + 1));
      publicKeys_[i] = keys_[i].publicKey();
    }
  }

  ~World() {
    for (Slot& slot : slots_) slot.connection.reset();
    link_.connection.reset();
    for (auto& shard : shards_) {
      for (MailBatch& batch : shard->takeMail()) shard->discardMail(batch);
    }
    for (MailBatch& batch : held_) shards_[batch.shard]->discardMail(batch);
    held_.clear();
    shards_.clear();
    fuzz::check(hub_->budget().used() == 0, "every byte charged to the budget comes back");
  }

  void step() {
    Slot& slot = slots_[input_.ConsumeIntegralInRange<std::size_t>(0, kSlots - 1)];
    switch (input_.ConsumeIntegralInRange<int>(0, 19)) {
      case 0: return connect(slot);
      case 1: return upgrade(slot);
      case 2: return logIn(slot);
      case 3: return move(slot);
      case 4: return sendPacket(slot, false);
      case 5: return sendPacket(slot, true);
      case 6: return sendFrame(slot, derp::FrameType::Ping, input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange(0, 10)));
      case 7: return sendFrame(slot, derp::FrameType::NotePreferred, derp::notePreferredPayload(input_.ConsumeBool()));
      case 8: return sendOther(slot);
      case 9: return finishPending(slot);
      case 10: return read(slot);
      case 11: return slot.connection.reset();
      case 12: return deliverMail();
      case 13: return passTime(slot);
      case 14: {
        auto& shard = *shards_[input_.ConsumeIntegralInRange<std::size_t>(0, 2)];
        if (input_.ConsumeBool()) return shard.expireMoves(now_);
        return shard.trimQueues();
      }
      case 16: return logInMesh(slot);
      case 17: return sendMeshFrame(slot);
      case 18: return driveLink();
      case 19: return readLink();
      default:
        return sendRaw(slot);
    }
  }

  void check() {
    std::size_t notices = 0;
    for (Slot& slot : slots_) {
      if (!slot.connection) continue;
      const SendQueue& q = slot.connection->queue();
      fuzz::check(q.cost() - q.noticeCost() <= hub_->limits().sendQueueBytes, "a queue within its cap");
      notices += q.noticeCost();
      // What the owner does: close a connection that ended, or that has written its last answer.
      if (slot.connection->ending() == Connection::Ending::Now ||
          (slot.connection->ending() == Connection::Ending::AfterFlush && q.empty())) {
        slot.connection.reset();
      }
    }
    if (link_.connection) {
      const SendQueue& q = link_.connection->queue();
      fuzz::check(q.cost() - q.noticeCost() <= hub_->limits().sendQueueBytes, "the link within its cap");
      notices += q.noticeCost();
      if (link_.connection->ending() == Connection::Ending::Now ||
          (link_.connection->ending() == Connection::Ending::AfterFlush && q.empty())) {
        link_.connection.reset();
      }
    }
    MetricsSnapshot m = hub_->snapshot();
    std::size_t stillQueued = link_.connection ? link_.connection->queue().cost() : 0;
    for (Slot& slot : slots_) stillQueued += slot.connection ? slot.connection->queue().cost() : 0;
    fuzz::check(m.queuedBytes == stillQueued, "the figures' queued bytes are the queues' sum");
    std::size_t slack = shards_.size() * 2 * hub_->leaseChunk();
    fuzz::check(hub_->budget().used() <= hub_->limits().memoryBudgetBytes + notices + slack,
                "the queues together within the budget");
  }

 private:
  Shard& loginShard() { return *shards_[0]; }

  void connect(Slot& slot) {
    slot = Slot{};
    slot.owner = std::make_unique<Owner>();
    slot.keyIndex = input_.ConsumeIntegralInRange<std::uint8_t>(0, kKeys - 1);
    // The figures' listener answers every request with one HTTP answer.
    slot.plainHttp = !input_.ConsumeBool();
    slot.connection = std::make_unique<Connection>(loginShard(), *slot.owner, now_,
                                                   slot.plainHttp ? Listener::Figures : Listener::Relay);
  }

  void feed(Slot& slot, std::span<const std::uint8_t> bytes) {
    if (!slot.connection || bytes.empty()) return;
    // In pieces, as TCP may cut them.
    while (!bytes.empty()) {
      std::size_t n = input_.ConsumeIntegralInRange<std::size_t>(1, bytes.size());
      slot.connection->receive(bytes.first(n), now_);
      bytes = bytes.subspan(n);
    }
  }

  void upgrade(Slot& slot) {
    if (!slot.connection || slot.upgraded || slot.plainHttp) return;
    std::string head;
    switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        head = "GET /derp HTTP/1.1\r\nHost: relay\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
        break;
      case 1:
        head = "GET /derp HTTP/1.1\r\nUpgrade: DERP\r\nDerp-Fast-Start: 1\r\n\r\n";
        slot.fastStart = true;
        break;
      case 2:
        head = input_.ConsumeRandomLengthString(200);
        slot.plainHttp = true;
        break;
      default:
        head = "GET " + input_.ConsumeRandomLengthString(40) + " HTTP/1.1\r\n\r\n";
        slot.plainHttp = true;
        break;
    }
    slot.upgraded = !slot.plainHttp;
    feed(slot, fuzz::asBytes(head));
  }

  void logIn(Slot& slot) {
    if (!slot.connection || !slot.upgraded || slot.misaligned) return;
    std::vector<std::uint8_t> info =
        input_.ConsumeBool()
            ? *derp::sealClientInfo(keys_[slot.keyIndex], hub_->identity().publicKey, derp::kClientInfoJson)
            : input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange(0, 200));
    sendBytes(slot, derp::encodeFrame(derp::FrameType::ClientInfo, info));
  }

  // After the login to a forwarding shard; later to the shard it asked for, or to any.
  void move(Slot& slot) {
    if (!slot.connection) return;
    auto phase = slot.connection->phase();
    if (phase != Connection::Phase::LoggedIn && phase != Connection::Phase::Ready) return;
    std::uint32_t to = input_.ConsumeBool() ? 1 : 2;
    if (phase == Connection::Phase::Ready && slot.owner->requested && input_.ConsumeBool()) to = *slot.owner->requested;
    slot.owner->requested.reset();
    if (phase == Connection::Phase::Ready) {
      slot.connection->leaveShard(to, now_);
    } else {
      slot.connection->leaveShard();
    }
    slot.connection->joinShard(*shards_[to], *slot.owner, now_);
  }

  void sendPacket(Slot& slot, bool toUnknown) {
    if (!slot.connection) return;
    tunnelnet::NodePublicKey to =
        toUnknown ? fuzz::fixedKey(200).publicKey() : publicKeys_[input_.ConsumeIntegralInRange<std::size_t>(0, kKeys - 1)];
    std::vector<std::uint8_t> packet(input_.ConsumeIntegralInRange<std::size_t>(0, 3000),
                                     input_.ConsumeIntegral<std::uint8_t>());
    if (!packet.empty()) packet[0] = static_cast<std::uint8_t>(sent_.size());
    sent_.insert({publicKeys_[slot.keyIndex], to, packet});
    sentByClients_.insert({publicKeys_[slot.keyIndex], to, packet});
    sendFrame(slot, derp::FrameType::SendPacket, *derp::addressedPayload(to, packet));
  }

  // Any other type, or a length over the limits.
  void sendOther(Slot& slot) {
    auto type = input_.ConsumeIntegral<std::uint8_t>();
    if (type == static_cast<std::uint8_t>(derp::FrameType::SendPacket)) type = 0x7f;
    if (input_.ConsumeBool()) {
      std::uint32_t length = input_.ConsumeIntegral<std::uint32_t>();
      std::vector<std::uint8_t> header = {type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
      // Only a header: the rest of the frame (if it is ever allowed) never comes.
      if (!slot.upgraded || slot.misaligned) return;
      finishPending(slot);
      feed(slot, header);
      slot.misaligned = true;
      return;
    }
    sendFrame(slot, static_cast<derp::FrameType>(type), input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange(0, 300)));
  }

  // Bytes before the upgrade: the request head in any shape.
  void sendRaw(Slot& slot) {
    if (!slot.connection || slot.connection->phase() != Connection::Phase::Request) return;
    slot.plainHttp = true;
    feed(slot, input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange(0, 300)));
  }

  void sendFrame(Slot& slot, derp::FrameType type, std::span<const std::uint8_t> payload) {
    if (!slot.upgraded || slot.misaligned) return;
    sendBytes(slot, derp::encodeFrame(type, payload));
  }

  // A whole frame, or its start with the rest kept for later.
  void sendBytes(Slot& slot, std::vector<std::uint8_t> frame) {
    finishPending(slot);
    std::size_t now = input_.ConsumeBool() ? frame.size() : input_.ConsumeIntegralInRange<std::size_t>(0, frame.size());
    feed(slot, std::span(frame).first(now));
    slot.pending.assign(frame.begin() + static_cast<std::ptrdiff_t>(now), frame.end());
  }

  void finishPending(Slot& slot) {
    std::vector<std::uint8_t> rest = std::move(slot.pending);
    slot.pending.clear();
    feed(slot, rest);
  }

  // The client reads what the relay queued, all or some of it.
  void read(Slot& slot) {
    if (!slot.connection) return;
    std::array<std::span<const std::uint8_t>, 16> buffers;
    std::size_t count = slot.connection->queue().peek(buffers);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), buffers[i].begin(), buffers[i].end());
    std::size_t n = input_.ConsumeBool() ? out.size() : input_.ConsumeIntegralInRange<std::size_t>(0, out.size());
    slot.connection->wrote(n);
    if (!slot.upgraded || slot.plainHttp || slot.lost) return;
    std::span<const std::uint8_t> bytes = std::span(out).first(n);
    if (!slot.fastStart && !slot.headSeen) {
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        slot.lost = true;  // the answer came in pieces: stop following this one
        return;
      }
      slot.headSeen = true;
      bytes = bytes.subspan(end + 4);
    }
    slot.decoder.feed(bytes);
    for (;;) {
      auto frame = slot.decoder.next();
      fuzz::check(frame.has_value(), "the relay writes frames a client can read");
      if (!*frame) break;
      bool mesh = slot.connection->mesh() == Connection::Mesh::Peer;
      if ((*frame)->type == static_cast<std::uint8_t>(derp::FrameType::PeerPresent)) {
        fuzz::check(mesh && slot.connection->watching(), "only a proven relay that watches hears of clients");
      }
      if ((*frame)->type != static_cast<std::uint8_t>(derp::FrameType::RecvPacket)) continue;
      fuzz::check(!mesh, "a relay of the region is sent no packets");
      auto packet = derp::parseAddressedPacket((*frame)->payload);
      fuzz::check(packet.has_value(), "a received packet names its source");
      Sent seen{packet->key, publicKeys_[slot.keyIndex], packet->packet};
      fuzz::check(sent_.contains(seen), "a packet reaches only its destination, from the key that sent it");
    }
  }

  static MeshKey meshKey(std::uint8_t fill) {
    std::array<std::uint8_t, kMeshKeySize> bytes{};
    bytes.fill(fill);
    return MeshKey(bytes);
  }

  // A login that claims to be a relay of the region, with its key or another.
  void logInMesh(Slot& slot) {
    if (!slot.connection || !slot.upgraded || slot.misaligned) return;
    std::string json = meshClientInfoJson(meshKey(input_.ConsumeBool() ? 0x5a : 0x33));
    sendBytes(slot, derp::encodeFrame(derp::FrameType::ClientInfo,
                                      *derp::sealClientInfo(keys_[slot.keyIndex], hub_->identity().publicKey, json)));
  }

  // Watch, forward or close, from a proven relay or from anyone.
  void sendMeshFrame(Slot& slot) {
    if (!slot.connection || !slot.upgraded || slot.misaligned) return;
    finishPending(slot);  // its login, if it is still on its way, decides what it may do
    if (!slot.connection) return;
    bool proven = slot.connection->mesh() == Connection::Mesh::Peer;
    switch (input_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        return sendFrame(slot, derp::FrameType::WatchConns, {});
      case 1: {
        auto source = anyKey();
        auto to = anyKey();
        std::vector<std::uint8_t> packet(input_.ConsumeIntegralInRange<std::size_t>(0, 1500), 0xf0);
        if (!packet.empty()) packet[0] = static_cast<std::uint8_t>(sent_.size());
        // Only a relay of the region may name the sender; from anyone else nothing may arrive.
        if (proven) sent_.insert({source, to, packet});
        return sendFrame(slot, derp::FrameType::ForwardPacket, *derp::forwardPacketPayload(source, to, packet));
      }
      default:
        return sendFrame(slot, derp::FrameType::ClosePeer, derp::keyPayload(anyKey()));
    }
  }

  // A client's key, or one no client here has.
  tunnelnet::NodePublicKey anyKey() {
    std::size_t i = input_.ConsumeIntegralInRange<std::size_t>(0, kKeys);
    return i < kKeys ? publicKeys_[i] : fuzz::fixedKey(200).publicKey();
  }

  // The other relay's side of this relay's link to it.
  void driveLink() {
    if (hub_->meshPeers() == 0) return;
    if (!link_.connection) {
      link_ = Link{};
      link_.owner = std::make_unique<Owner>();
      Shard& shard = *shards_[input_.ConsumeBool() ? 1 : 2];
      link_.connection = std::make_unique<Connection>(shard, *link_.owner, now_, LinkTarget{0, "peer.test", "peer.test:443"});
      return;
    }
    std::vector<std::uint8_t> bytes;
    switch (input_.ConsumeIntegralInRange<int>(0, 8)) {
      case 0: {
        std::string answer = input_.ConsumeBool() ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\n\r\n"
                                                  : input_.ConsumeRandomLengthString(100);
        bytes.assign(answer.begin(), answer.end());
        break;
      }
      case 1:
        bytes = derp::encodeFrame(derp::FrameType::ServerKey, derp::serverKeyPayload(otherRelay_.publicKey()));
        break;
      case 2:
        bytes = derp::encodeFrame(derp::FrameType::ServerInfo,
                                  *derp::sealServerInfo(otherRelay_, hub_->identity().publicKey, derp::kServerInfoJson));
        break;
      case 3:
        bytes = derp::encodeFrame(derp::FrameType::PeerPresent, derp::keyPayload(anyKey()));
        break;
      case 4:
        bytes = derp::encodeFrame(derp::FrameType::PeerGone,
                                  derp::peerGonePayload({anyKey(), derp::PeerGoneReason::Disconnected}));
        break;
      case 5:
        bytes = derp::encodeFrame(derp::FrameType::Ping, input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange(0, 10)));
        break;
      case 6:
        bytes = derp::encodeFrame(static_cast<derp::FrameType>(input_.ConsumeIntegral<std::uint8_t>()),
                                  input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange(0, 200)));
        break;
      case 7:
        now_ += std::chrono::milliseconds(input_.ConsumeIntegralInRange<int>(0, 15'000));
        return link_.connection->onTimer(now_);
      default:
        link_.connection.reset();  // the other relay vanished
        return;
    }
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty() && link_.connection) {
      std::size_t n = input_.ConsumeIntegralInRange<std::size_t>(1, rest.size());
      link_.connection->receive(rest.first(n), now_);
      rest = rest.subspan(n);
    }
  }

  // What the link sends the other relay: its request, its login, and packets of clients here only.
  void readLink() {
    if (!link_.connection) return;
    std::array<std::span<const std::uint8_t>, 16> buffers;
    std::size_t count = link_.connection->queue().peek(buffers);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), buffers[i].begin(), buffers[i].end());
    std::size_t n = input_.ConsumeBool() ? out.size() : input_.ConsumeIntegralInRange<std::size_t>(0, out.size());
    link_.connection->wrote(n);
    std::span<const std::uint8_t> bytes = std::span(out).first(n);
    if (!link_.headSeen) {
      link_.head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::size_t end = link_.head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      link_.headSeen = true;
      std::vector<std::uint8_t> after(link_.head.begin() + static_cast<std::ptrdiff_t>(end + 4), link_.head.end());
      link_.decoder.feed(after);
    } else {
      link_.decoder.feed(bytes);
    }
    for (;;) {
      auto frame = link_.decoder.next();
      fuzz::check(frame.has_value(), "the link writes frames the other relay can read");
      if (!*frame) break;
      if ((*frame)->type != static_cast<std::uint8_t>(derp::FrameType::ForwardPacket)) continue;
      auto forwarded = derp::parseForwardPacket((*frame)->payload);
      fuzz::check(forwarded.has_value(), "a forwarded packet names its source and destination");
      Sent seen{forwarded->source, forwarded->destination, forwarded->packet};
      fuzz::check(sentByClients_.contains(seen), "the link carries only what a client here sent: one hop");
    }
  }

  // Mail is delivered, or held back and delivered later in another order.
  void deliverMail() {
    for (auto& shard : shards_) {
      for (MailBatch& batch : shard->takeMail()) {
        if (input_.ConsumeBool()) {
          held_.push_back(std::move(batch));
        } else {
          shards_[batch.shard]->receiveMail(std::move(batch));
        }
      }
    }
    // Held batches arrive later, newest or oldest first.
    if (input_.ConsumeBool()) {
      if (input_.ConsumeBool()) std::reverse(held_.begin(), held_.end());
      for (MailBatch& batch : held_) shards_[batch.shard]->receiveMail(std::move(batch));
      held_.clear();
    }
  }

  void passTime(Slot& slot) {
    now_ += std::chrono::milliseconds(input_.ConsumeIntegralInRange<int>(0, 40'000));
    if (slot.connection) slot.connection->onTimer(now_);
  }

  FuzzedDataProvider& input_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  std::unique_ptr<Hub> hub_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::array<Slot, kSlots> slots_;
  std::array<tunnelnet::NodePrivateKey, kKeys> keys_;
  std::array<tunnelnet::NodePublicKey, kKeys> publicKeys_;
  std::set<Sent> sent_;           // sent by clients, or forwarded by a proven relay
  std::set<Sent> sentByClients_;  // sent by clients here only
  struct Link {
    std::unique_ptr<Owner> owner;
    std::unique_ptr<Connection> connection;
    std::string head;  // its upgrade request, until whole
    bool headSeen = false;
    derp::FrameDecoder decoder;
  };
  Link link_;
  tunnelnet::NodePrivateKey otherRelay_ = fuzz::fixedKey(150);
  std::vector<MailBatch> held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  World world(input);
  for (int steps = 0; steps < 400 && input.remaining_bytes() > 0; ++steps) {
    world.step();
    world.check();
  }
  return 0;
}
