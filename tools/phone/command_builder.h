#pragma once
// The commands a phone sends through the tunnel: a fresh random id and a short validity
// window on each, and the target fields the action reads.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "protocol/command.h"

namespace velon::phone {

// How long a command stays valid after it is issued; the bridge refuses more than 120 s.
inline constexpr std::chrono::seconds kDefaultValidity{60};
inline constexpr std::chrono::seconds kMaxValidity{120};
// Random bytes in a command id (22 characters of URL-safe Base64).
inline constexpr std::size_t kIdBytes = 16;

// What the command line gives for the target and the key list.
struct CommandFields {
  std::string macAddress;
  std::string address;
  std::int64_t port = 0;
  std::string companionCommand;
  std::vector<std::string> publicKeys;
};

// Which fields an action reads, and which it cannot do without.
struct ActionRule {
  std::string_view action;
  std::string_view summary;  // for the usage text
  bool mac = false, address = false, port = false, command = false, keys = false;
  bool needsMac = false, needsAddress = false, needsCommand = false;
};

// The tunnel actions, in the order the usage lists them.
const std::vector<ActionRule>& actions();
const ActionRule* findAction(std::string_view action);

// Refuses a field the action does not read, a missing field it needs and a port outside
// 0 to 65535 ("wake needs --mac", "info takes no --address").
Status checkFields(const ActionRule& rule, const CommandFields& fields);

// A version 2 command with a fresh random id, issued at `issuedAt` and expiring `validity`
// later. The validity must be 1 s to kMaxValidity.
Result<protocol::Command> buildCommand(std::string_view action, const CommandFields& fields, Time issuedAt,
                                       std::chrono::seconds validity = kDefaultValidity);

// A comma-separated key list as --keys gives it; empty entries are dropped (so "" clears).
std::vector<std::string> splitKeys(std::string_view text);

}  // namespace velon::phone
