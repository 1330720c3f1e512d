#pragma once
// The record a phone sends through the tunnel: one command per connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velon::protocol {

inline constexpr int kProtocolVersion = 2;

// Action names.
inline constexpr std::string_view kActionInfo = "info";
inline constexpr std::string_view kActionWake = "wake";
inline constexpr std::string_view kActionStatus = "status";
inline constexpr std::string_view kActionCompanion = "companion";
inline constexpr std::string_view kActionUnpair = "unpair";
inline constexpr std::string_view kActionAuthorizeKeys = "authorize_keys";

struct Target {
  std::string address;             // IPv4 address (or host name) of the device
  std::int64_t port = 0;           // UDP port; 0 means the action's default
  std::string macAddress;          // hardware address of the device
  std::string companionCommand;    // power command word for a companion listener

  bool empty() const {
    return address.empty() && port == 0 && macAddress.empty() && companionCommand.empty();
  }
  friend bool operator==(const Target&, const Target&) = default;
};

struct Command {
  std::int64_t version = 0;
  std::string id;
  Time issuedAt = kZeroTime;   // zero when the member was missing
  Time expiresAt = kZeroTime;  // zero when the member was missing
  std::string action;
  Target target;
  std::vector<std::string> publicKeys;

  friend bool operator==(const Command&, const Command&) = default;
};

// Reads one command leniently: member names in any letter case, unknown members ignored, the
// last of duplicate members wins, null leaves a field empty. Anything that is not an object of
// this shape (wrong member type, bad time text, truncated text) fails.
Result<Command> decodeCommand(std::string_view text);

// The phone's side: compact JSON, with the target and the key list left out when empty.
std::string encodeCommand(const Command& command);

}  // namespace velon::protocol
