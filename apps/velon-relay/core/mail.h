#pragma once
// What one shard (thread) of the relay hands to another: a packet for a connection it owns, or a
// peer-gone notice for one. Each shard collects its outgoing mail per destination while it works
// and hands each batch over at the end of its turn; the destination delivers it on its own thread.

#include <cstdint>
#include <vector>

#include "core/directory.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

struct Mail {
  enum class Kind : std::uint8_t { Packet, PeerGone };
  Kind kind = Kind::Packet;
  tunnelnet::derp::PeerGoneReason reason = tunnelnet::derp::PeerGoneReason::Disconnected;
  bool rerouted = false;             // a packet sent on once already after its connection went
  Location to;                       // the receiving connection
  tunnelnet::NodePublicKey destination;  // Packet: the key it was sent to
  tunnelnet::NodePublicKey about;    // Packet: the sender's key; PeerGone: the peer that is gone
  Location from;                     // Packet: the sending connection, for a not-here answer
  std::vector<std::uint8_t> frame;   // Packet: the RecvPacket frame, charged to the memory budget
};

struct MailBatch {
  std::uint32_t shard = 0;
  std::vector<Mail> mail;
};

}  // namespace velon::relay
