#include "core/directory.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/random.h"

namespace velon::relay {

namespace {

// Clients choose their keys and could grind for keys that share a hash; a secret seed keeps
// them from knowing which do.
const std::uint64_t kSeed = [] {
  std::uint64_t seed = 0x243f6a8885a308d3ULL;
  (void)fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  return seed;
}();

}  // namespace

std::size_t KeyHash::operator()(const tunnelnet::NodePublicKey& key) const {
  std::uint64_t value = 0;
  std::memcpy(&value, key.bytes.data(), sizeof value);
  value = (value ^ kSeed) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(value ^ (value >> 32));
}

Directory::Part& Directory::partOf(const tunnelnet::NodePublicKey& key) const {
  return parts_[(KeyHash{}(key) >> 8) % kParts];
}

void Directory::add(const tunnelnet::NodePublicKey& key, Location location) {
  Part& part = partOf(key);
  {
    std::lock_guard lock(part.mutex);
    part.keys[key].push_back(location);
  }
  version_.fetch_add(1, std::memory_order_release);
}

bool Directory::remove(const tunnelnet::NodePublicKey& key, std::uint64_t connection) {
  Part& part = partOf(key);
  std::lock_guard lock(part.mutex);
  auto it = part.keys.find(key);
  if (it == part.keys.end()) return false;
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [&](const Location& l) { return l.connection == connection; });
  if (found == list.end()) return false;
  list.erase(found);
  version_.fetch_add(1, std::memory_order_release);
  if (!list.empty()) return false;
  part.keys.erase(it);
  return true;
}

void Directory::relocate(const tunnelnet::NodePublicKey& key, std::uint64_t connection, std::uint32_t shard) {
  Part& part = partOf(key);
  {
    std::lock_guard lock(part.mutex);
    auto it = part.keys.find(key);
    if (it == part.keys.end()) return;
    for (Location& l : it->second) {
      if (l.connection == connection) l.shard = shard;
    }
  }
  version_.fetch_add(1, std::memory_order_release);
}

std::optional<Location> Directory::find(const tunnelnet::NodePublicKey& key) const {
  Part& part = partOf(key);
  std::lock_guard lock(part.mutex);
  auto it = part.keys.find(key);
  if (it == part.keys.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::size_t Directory::keys() const {
  std::size_t n = 0;
  for (const Part& part : parts_) {
    std::lock_guard lock(part.mutex);
    n += part.keys.size();
  }
  return n;
}

}  // namespace velon::relay
