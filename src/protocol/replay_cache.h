#pragma once
// Decides whether a decoded command may run: protocol version, identifier, validity window, and
// refusal of an identifier seen before while its first command is still valid.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "protocol/command.h"

namespace velon::protocol {

// A command may be stamped this far ahead of our clock.
inline constexpr std::chrono::seconds kMaxClockAhead{30};
// A command may be valid for at most this long.
inline constexpr std::chrono::seconds kMaxValidity{120};
inline constexpr std::size_t kMaxIdBytes = 128;

class ReplayCache {
 public:
  // None when the command may run; its identifier is then recorded until it expires. The error
  // carries a protocol Error (see AsError).
  Status Validate(Time now, const Command& command);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Identifier to expiry, with an index by expiry so that the sweep touches only what expired.
  std::multimap<Time, std::string> byExpiry_;
  std::unordered_map<std::string, std::multimap<Time, std::string>::iterator> entries_;
};

}  // namespace velon::protocol
