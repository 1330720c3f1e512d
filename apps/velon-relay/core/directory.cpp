/*
 * Keeps a list of locations for each key, connections and links mixed in order of arrival, and
 * answers from it where the key's packets go. partOf() picks a part by the key's hash, and the
 * list is read or changed under that part's lock. Methods that change a list raise version_ after
 * the edit, so a sender that sees a new number and looks again finds the new list. No empty list
 * is kept: remove() erases the key along with its last location.
 */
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
  // Only the first eight bytes of the key are hashed. The multiplication carries differences
  // upwards, and the shift below folds the high half back into the low bits, which choose the
  // bucket and the part.
  value = (value ^ kSeed) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(value ^ (value >> 32));
}

Directory::Part& Directory::partOf(const tunnelnet::NodePublicKey& key) const {
  // The part comes from bits 8 to 15, so keys of one part still differ in their lowest eight bits
  // inside its map. A hash of 0x1234 goes to part 0x12, which is 18.
  return parts_[(KeyHash{}(key) >> 8) % kParts];
}

std::vector<Location> Directory::add(const tunnelnet::NodePublicKey& key, Location location) {
  Part& part = partOf(key);
  std::vector<Location> links;
  {
    std::lock_guard lock(part.mutex);
    auto& list = part.keys[key];
    for (const Location& l : list) {
      if (l.link) links.push_back(l);
    }
    list.push_back(location);
  }
  version_.fetch_add(1, std::memory_order_release);
  return links;
}

void Directory::report(const tunnelnet::NodePublicKey& key, Location link) {
  Part& part = partOf(key);
  {
    std::lock_guard lock(part.mutex);
    auto& list = part.keys[key];
    // Erasing before appending keeps one entry per link and moves it to the end: with links A, B
    // in the list, a new report from A leaves B, A.
    std::erase(list, link);
    list.push_back(link);
  }
  version_.fetch_add(1, std::memory_order_release);
}

Directory::Removed Directory::remove(const tunnelnet::NodePublicKey& key, std::uint64_t connection) {
  Part& part = partOf(key);
  std::lock_guard lock(part.mutex);
  auto it = part.keys.find(key);
  if (it == part.keys.end()) return {};
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [&](const Location& l) { return l.connection == connection; });
  if (found == list.end()) return {};
  list.erase(found);
  version_.fetch_add(1, std::memory_order_release);
  // What remains is worked out before the key is erased, because erasing it destroys the list that
  // this reference points to.
  Removed out{true, std::any_of(list.begin(), list.end(), [](const Location& l) { return !l.link; }), !list.empty()};
  if (list.empty()) part.keys.erase(it);
  return out;
}

void Directory::relocate(const tunnelnet::NodePublicKey& key, std::uint64_t connection, std::uint32_t shard) {
  Part& part = partOf(key);
  {
    std::lock_guard lock(part.mutex);
    auto it = part.keys.find(key);
    // A key that has already been removed is left alone and the version stays, so a late move does
    // not bring it back.
    if (it == part.keys.end()) return;
    for (Location& l : it->second) {
      if (l.connection == connection) l.shard = shard;
    }
  }
  version_.fetch_add(1, std::memory_order_release);
}

namespace {

// Searches from the end for a connection here and falls back to the last link. For connection 7
// followed by link 3 the answer is 7, although the link is newer. For links 3 and 5 it is 5, or
// nothing when only local ones are wanted.
std::optional<Location> newest(const std::vector<Location>& list, bool localOnly) {
  for (auto l = list.rbegin(); l != list.rend(); ++l) {
    if (!l->link) return *l;
  }
  if (localOnly || list.empty()) return std::nullopt;
  return list.back();
}

}  // namespace

std::optional<Location> Directory::find(const tunnelnet::NodePublicKey& key) const {
  Part& part = partOf(key);
  std::lock_guard lock(part.mutex);
  auto it = part.keys.find(key);
  if (it == part.keys.end()) return std::nullopt;
  return newest(it->second, false);
}

std::optional<Location> Directory::findLocal(const tunnelnet::NodePublicKey& key) const {
  Part& part = partOf(key);
  std::lock_guard lock(part.mutex);
  auto it = part.keys.find(key);
  if (it == part.keys.end()) return std::nullopt;
  return newest(it->second, true);
}

std::vector<Location> Directory::localConnections(const tunnelnet::NodePublicKey& key) const {
  Part& part = partOf(key);
  std::vector<Location> out;
  std::lock_guard lock(part.mutex);
  auto it = part.keys.find(key);
  if (it == part.keys.end()) return out;
  for (const Location& l : it->second) {
    if (!l.link) out.push_back(l);
  }
  return out;
}

// The parts are locked one after another, so this is not a picture of a single moment: a key added
// to a part already passed is missing from the result.
std::vector<tunnelnet::NodePublicKey> Directory::localKeys() const {
  std::vector<tunnelnet::NodePublicKey> out;
  for (const Part& part : parts_) {
    std::lock_guard lock(part.mutex);
    for (const auto& [key, list] : part.keys) {
      if (std::any_of(list.begin(), list.end(), [](const Location& l) { return !l.link; })) out.push_back(key);
    }
  }
  return out;
}

// Keys known only through a link are counted too, unlike in localKeys().
std::size_t Directory::keys() const {
  std::size_t n = 0;
  for (const Part& part : parts_) {
    std::lock_guard lock(part.mutex);
    n += part.keys.size();
  }
  return n;
}

}  // namespace velon::relay
