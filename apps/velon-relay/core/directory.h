#pragma once
// Where each logged-in key is: the thread (shard) and connection that serve it, in the order
// they logged in; the newest gets the key's packets. Every thread reads it for every packet it
// forwards, so it is split into many parts, each with a lock of its own: two threads only meet
// on a lock when they look up keys of the same part at the same moment.
//
// A location names a connection, whatever it carries: a link to another relay of the region is
// one more kind of connection a key can be reached through. A key's own connection here wins
// over any link; among links, the one that reported the key last (the relay it moved to).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tunnelnet/keys/keys.h"

namespace velon::relay {

struct KeyHash {
  std::size_t operator()(const tunnelnet::NodePublicKey& key) const;
};

struct Location {
  std::uint32_t shard = 0;
  std::uint64_t connection = 0;
  bool link = false;  // a link to another relay of the region, which reported the key
  friend bool operator==(const Location&, const Location&) = default;
};

class Directory {
 public:
  // A connection of the key here; returns the links that report the key too (the relay it
  // moved from may still hold a stale connection of it).
  std::vector<Location> add(const tunnelnet::NodePublicKey& key, Location location);
  // A link reports the key (again): it becomes the newest of the links that do.
  void report(const tunnelnet::NodePublicKey& key, Location link);
  struct Removed {
    bool found = false;
    bool localLeft = false;  // a connection of the key here remains
    bool anyLeft = false;    // a connection or a link remains
  };
  // Removes one connection (or link) of the key.
  Removed remove(const tunnelnet::NodePublicKey& key, std::uint64_t connection);
  // The connection moved to another shard.
  void relocate(const tunnelnet::NodePublicKey& key, std::uint64_t connection, std::uint32_t shard);
  // Where the key's packets go: its newest connection here, else the newest link reporting it.
  std::optional<Location> find(const tunnelnet::NodePublicKey& key) const;
  // Its newest connection here only (for packets that came over a link: one hop).
  std::optional<Location> findLocal(const tunnelnet::NodePublicKey& key) const;
  // Every connection here of the key, oldest first.
  std::vector<Location> localConnections(const tunnelnet::NodePublicKey& key) const;
  // The keys with a connection here.
  std::vector<tunnelnet::NodePublicKey> localKeys() const;
  std::size_t keys() const;
  // Changes with every add and remove: a lookup made at one version holds while it stays, so a
  // sender can keep its last destination's location without asking again.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kParts = 256;
  struct alignas(64) Part {
    mutable std::mutex mutex;
    std::unordered_map<tunnelnet::NodePublicKey, std::vector<Location>, KeyHash> keys;
  };
  Part& partOf(const tunnelnet::NodePublicKey& key) const;

  mutable std::array<Part, kParts> parts_;
  alignas(64) std::atomic<std::uint64_t> version_{0};
};

}  // namespace velon::relay
