/*
 * Counts connections per address from admit() to release(), and separately maps each key to its
 * logged-in connections between add() and remove(). forward() looks up the destination in that map
 * and hands it the packet, or tells the sender that the key is not here. The map holds bare
 * pointers, so a connection must be removed before it is destroyed.
 */
#include "core/hub.h"

#include <algorithm>
#include <cstring>

#include "core/connection.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

std::size_t KeyHash::operator()(const tunnelnet::NodePublicKey& key) const {
  // Keys are uniformly random: their first bytes are a good hash.
  std::size_t out = 0;
  // memcpy reads the key bytes without any alignment demand; the key must be at least as long as a
  // size_t.
  std::memcpy(&out, key.bytes.data(), sizeof out);
  return out;
}

Hub::Hub(RelayIdentity identity, RelayLimits limits, ServedDocuments documents)
    : identity_(std::move(identity)), limits_(limits), documents_(std::move(documents)) {}

std::optional<DropReason> Hub::admit(const std::string& address) {
  DropReason refusal = DropReason::TooManyClients;
  if (admitted_ < limits_.maxClients) {
    std::size_t& fromAddress = perAddress_[address];
    if (fromAddress < limits_.maxClientsPerAddress) {
      ++fromAddress;
      ++admitted_;
      ++metrics_.connectionsAccepted;
      metrics_.connections = admitted_;
      return std::nullopt;
    }
    // The lookup above creates an entry at zero, which would stay behind for a refused address
    // when the per-address limit is 0.
    if (fromAddress == 0) perAddress_.erase(address);
    refusal = DropReason::TooManyFromAddress;
  }
  metrics_.count(refusal);
  return refusal;
}

void Hub::release(const std::string& address) {
  auto it = perAddress_.find(address);
  // An unknown address changes nothing, so admitted_ stays equal to the sum of the per-address
  // counts.
  if (it == perAddress_.end()) return;
  if (--it->second == 0) perAddress_.erase(it);
  --admitted_;
  metrics_.connections = admitted_;
}

void Hub::add(Connection& connection) {
  clients_[connection.key()].push_back(&connection);
  ++metrics_.clients;
}

void Hub::remove(Connection& connection) {
  auto it = clients_.find(connection.key());
  if (it == clients_.end()) return;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), &connection);
  if (found == list.end()) return;
  list.erase(found);
  --metrics_.clients;
  if (connection.preferred()) --metrics_.homeClients;
  if (!list.empty()) return;  // an older connection of the key takes over
  clients_.erase(it);
  // The key is already erased here, so a find() for it during the notices comes up empty. Senders
  // that have left themselves are skipped.
  for (const auto& sender : connection.senders()) {
    if (Connection* peer = find(sender)) peer->notifyPeerGone(connection.key(), derp::PeerGoneReason::Disconnected);
  }
}

Connection* Hub::find(const tunnelnet::NodePublicKey& key) const {
  auto it = clients_.find(key);
  if (it == clients_.end() || it->second.empty()) return nullptr;
  // Relies on add() appending: the back is the newest connection.
  return it->second.back();
}

void Hub::forward(Connection& from, const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet) {
  Connection* destination = find(to);
  if (destination == nullptr) {
    metrics_.count(PacketDrop::NotHere);
    from.notifyPeerGone(to, derp::PeerGoneReason::NotHere);
    return;
  }
  // Noted so that remove() can later tell this sender that the destination has gone.
  destination->noteSender(from.key());
  destination->deliverPacket(from.key(), packet);
}

void Hub::restarting(const derp::RestartingMessage& message) {
  // The pointers are copied out first, so a change to clients_ during the calls cannot invalidate
  // the iteration; the connections themselves must live until the loop ends.
  std::vector<Connection*> all;
  for (const auto& [key, list] : clients_) all.insert(all.end(), list.begin(), list.end());
  for (Connection* connection : all) connection->restarting(message);
}

}  // namespace velon::relay
