#pragma once
// The relays of one region and what ties them together: the region's shared secret, which each
// relay proves when it logs in to another, the list of the region's relays in the order clients
// try them, and the timings of the links between them.
//
// Each relay keeps one link to every other relay of its region. Over the link it watches the
// other's clients come and go and forwards packets for them; the other delivers such packets to
// its own clients only, so a packet makes at most one hop between relays.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

inline constexpr std::size_t kMeshKeySize = 32;

// The region's secret. It never leaves the relay but sealed in a login to another relay of the
// region, and it is never written to a log or a figure.
class MeshKey {
 public:
  // 64 hex digits, surrounding white space ignored.
  static Result<MeshKey> parse(std::string_view text);
  explicit MeshKey(const std::array<std::uint8_t, kMeshKeySize>& bytes) : bytes_(bytes) {}
  ~MeshKey();
  MeshKey(const MeshKey&) = default;
  MeshKey& operator=(const MeshKey&) = default;

  // The form the login carries.
  std::string hex() const;
  // Whether a login's text names this key; the time taken does not depend on how much of it matches.
  bool matches(std::string_view text) const;

 private:
  std::array<std::uint8_t, kMeshKeySize> bytes_;
};

// The login text of a relay's link to another relay of its region.
std::string meshClientInfoJson(const MeshKey& key);

// What a login says about the mesh: no key (an ordinary client), the region's key, or another.
enum class MeshClaim { None, Proven, Wrong };
MeshClaim meshClaimOf(std::string_view loginJson, const std::optional<MeshKey>& key);

// One relay of the region as --mesh-with names it.
struct MeshNode {
  std::string host;  // a name, or an IP literal (IPv6 without brackets)
  std::uint16_t port = 443;
  friend bool operator==(const MeshNode&, const MeshNode&) = default;
};

// "HOST[:PORT],…" ("[v6]" or "[v6]:PORT" for IPv6 literals), in the region's order.
Result<std::vector<MeshNode>> parseMeshNodes(std::string_view text);
std::string meshNodeText(const MeshNode& node);
// Which of the nodes this relay is: the one with its host name (letter case aside) and port.
Result<std::size_t> findSelf(const std::vector<MeshNode>& nodes, std::string_view hostName, std::uint16_t port);

inline constexpr std::chrono::milliseconds kMeshPingInterval{5'000};
inline constexpr std::chrono::milliseconds kMeshSilenceLimit{10'000};
inline constexpr std::chrono::milliseconds kMeshReconnectMin{250};
inline constexpr std::chrono::milliseconds kMeshReconnectMax{2'000};
inline constexpr std::chrono::milliseconds kMeshConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kClosePeerGrace{2'000};
// Keys one relay may report present at once: far above any relay's clients, a bound on the
// memory a peer's reports take.
inline constexpr std::size_t kMaxKeysPerMeshPeer = 1 << 20;

struct MeshTiming {
  // A link pings the other relay this often and is given up when it has heard nothing for the
  // silence limit: a relay that vanished without a word costs seconds, not a TCP timeout.
  std::chrono::milliseconds pingInterval = kMeshPingInterval;
  std::chrono::milliseconds silenceLimit = kMeshSilenceLimit;
  // A lost link is dialled again after the minimum, doubling up to the maximum while it fails.
  std::chrono::milliseconds reconnectMin = kMeshReconnectMin;
  std::chrono::milliseconds reconnectMax = kMeshReconnectMax;
  std::chrono::milliseconds connectTimeout = kMeshConnectTimeout;
  // A relay told that a key has moved to another relay closes its own connection of that key
  // only when it is older than this: a client moves after its relay stopped answering, seconds
  // later, so a younger connection is the client coming back, not the stale one.
  std::chrono::milliseconds closePeerGrace = kClosePeerGrace;
};

// How long a lost link waits before it is dialled again: the minimum first, doubling up to the
// maximum while the dials fail, and the minimum again once a link has logged in. Jitter of a
// quarter either way (from `random`) keeps relays that lost a peer together from dialling in step.
class MeshBackoff {
 public:
  std::chrono::milliseconds next(const MeshTiming& timing, std::uint32_t random);
  void reset() { current_ = std::chrono::milliseconds(0); }
  std::chrono::milliseconds current() const { return current_; }

 private:
  std::chrono::milliseconds current_{0};
};

}  // namespace velon::relay
