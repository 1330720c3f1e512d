#pragma once
// Why the relay refused or ended a client's connection, or did not queue one of its frames;
// each reason is counted in the figures under its name.

#include <array>
#include <cstddef>
#include <string_view>

namespace velon::relay {

enum class DropReason : std::size_t {
  TooManyClients,
  TooManyFromAddress,
  ConnectionRate,             // new connections of all together above their rate
  ConnectionRateFromAddress,  // new connections from one address above their rate
  DescriptorLimit,            // refused at once: the process is out of descriptors
  BadProxyHeader,             // a proxy's connection without a valid PROXY header
  TlsHandshakeTimeout,
  TlsHandshakeFailed,
  UpgradeTimeout,
  BadRequest,
  LoginTimeout,
  LoginFailed,
  FrameTooLarge,
  BadFrame,
  ByteRate,
  FrameRate,
  MeshKeyWrong,      // a login with a mesh key that is not the region's
  MeshBacklog,       // a relay of the region that stopped reading what its watch reports
  MovedElsewhere,    // the client's key logged in at another relay of the region (it asked to close this one)
  MeshLinkFailed,    // this relay's link to another: the upgrade or login failed
  MeshLinkSilent,    // this relay's link to another heard nothing for too long
  Count,
};

// Frames not queued to a client (its connection stays), by cause.
enum class PacketDrop : std::size_t {
  QueueFull,        // a packet to a client whose queue is at its cap
  NotHere,          // a packet to a key that is not connected
  MemoryBudget,     // the queues together are at the relay's memory budget: the largest lose first
  AnswerQueueFull,  // an answer to the client's own frame (pong, not-here) while its queue is at its cap
  NoticeQueueFull,  // a peer-gone notice while the queue is at its cap
  Gone,             // the destination left while the packet was handed between threads
  Count,
};

// What the mesh between the relays of a region did not carry, by cause.
enum class MeshDrop : std::size_t {
  NotMesh,           // a mesh frame (watch, forward, close) from a client that did not prove the mesh key
  NotHere,           // a packet forwarded by another relay for a key not connected here (never sent on)
  LinkQueueFull,     // a packet for another relay whose link's queue is at its cap
  TooManyKeys,       // a key reported beyond what one relay may report
  ClosePeerIgnored,  // asked to close a key's connection that logged in only moments ago
  Count,
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(DropReason::Count)> kDropReasonNames = {
    "too_many_clients",      "too_many_from_address", "connection_rate", "connection_rate_from_address",
    "descriptor_limit",      "bad_proxy_header",      "tls_handshake_timeout", "tls_handshake_failed",
    "upgrade_timeout",       "bad_request",           "login_timeout",   "login_failed",
    "frame_too_large",       "bad_frame",             "byte_rate",       "frame_rate",
    "mesh_key_wrong",        "mesh_backlog",          "moved_elsewhere", "mesh_link_failed",
    "mesh_link_silent"};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(PacketDrop::Count)> kPacketDropNames = {
    "queue_full", "not_here", "memory_budget", "answer_queue_full", "notice_queue_full", "gone"};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(MeshDrop::Count)> kMeshDropNames = {
    "not_mesh", "not_here", "link_queue_full", "too_many_keys", "close_peer_ignored"};

inline std::string_view nameOf(DropReason reason) { return kDropReasonNames[static_cast<std::size_t>(reason)]; }
inline std::string_view nameOf(PacketDrop drop) { return kPacketDropNames[static_cast<std::size_t>(drop)]; }
inline std::string_view nameOf(MeshDrop drop) { return kMeshDropNames[static_cast<std::size_t>(drop)]; }

}  // namespace velon::relay
