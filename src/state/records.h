#pragma once
// The records of state.json: the bridge identity and its paired phones.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace velon::state {

// The format version this program writes; older files carry no usable identity.
inline constexpr std::int64_t kStateVersion = 2;

// One paired phone. Keys are the tunnel library's public-key texts, compared as texts.
struct Client {
  std::string publicKey;
  std::vector<std::string> extraKeys;
  std::string name;
  Time pairedAt = kZeroTime;
  Time lastSeen = kZeroTime;  // zero: never seen

  // The main key followed by the extra keys.
  std::vector<std::string> Keys() const;
  // True when key is byte for byte one of Keys().
  bool Owns(std::string_view key) const;
  // lastSeen when later than pairedAt, else pairedAt.
  Time LastActive() const;

  bool operator==(const Client&) const = default;
};

struct State {
  std::int64_t version = 0;
  std::string bridgeName;
  std::string nodeKey;
  std::string presharedKey;
  // The relay region as the exact text of its JSON value; empty when there is none.
  std::string region;
  std::string controlToken;
  std::vector<Client> clients;
  // A list that was never filled is written as null, one that became empty again as [].
  // Cleared by the store as soon as the list holds a phone.
  bool clientsNull = true;

  bool operator==(const State&) const = default;
};

}  // namespace velon::state
