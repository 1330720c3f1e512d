#pragma once
// Where each logged-in key is: the thread (shard) and connection that serve it, in the order
// they logged in; the newest gets the key's packets. Every thread reads it for every packet it
// forwards, so it is split into many parts, each with a lock of its own: two threads only meet
// on a lock when they look up keys of the same part at the same moment.
//
// A location names a connection, whatever it carries: a later link to another relay of the
// region is one more kind of connection a key can be reached through.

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
  friend bool operator==(const Location&, const Location&) = default;
};

class Directory {
 public:
  void add(const tunnelnet::NodePublicKey& key, Location location);
  // Removes one connection of the key; true when the key has none left.
  bool remove(const tunnelnet::NodePublicKey& key, std::uint64_t connection);
  // The connection moved to another shard.
  void relocate(const tunnelnet::NodePublicKey& key, std::uint64_t connection, std::uint32_t shard);
  // The newest connection of the key.
  std::optional<Location> find(const tunnelnet::NodePublicKey& key) const;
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
