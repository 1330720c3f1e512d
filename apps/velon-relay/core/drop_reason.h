#pragma once
// Why the relay ended a client's connection or dropped one of its packets; each reason is
// counted in the figures under its name.

#include <array>
#include <cstddef>
#include <string_view>

namespace velon::relay {

enum class DropReason : std::size_t {
  TooManyClients,
  TooManyFromAddress,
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
  Count,
};

// Packets that could not be forwarded, by cause (the connections stay).
enum class PacketDrop : std::size_t { QueueFull, NotHere, Count };

inline constexpr std::array<std::string_view, static_cast<std::size_t>(DropReason::Count)> kDropReasonNames = {
    "too_many_clients", "too_many_from_address", "tls_handshake_timeout", "tls_handshake_failed",
    "upgrade_timeout",  "bad_request",           "login_timeout",         "login_failed",
    "frame_too_large",  "bad_frame",             "byte_rate",             "frame_rate"};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(PacketDrop::Count)> kPacketDropNames = {
    "queue_full", "not_here"};

inline std::string_view nameOf(DropReason reason) { return kDropReasonNames[static_cast<std::size_t>(reason)]; }
inline std::string_view nameOf(PacketDrop drop) { return kPacketDropNames[static_cast<std::size_t>(drop)]; }

}  // namespace velon::relay
