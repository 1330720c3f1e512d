#include "state/records.h"

#include <algorithm>

namespace velon::state {

std::vector<std::string> Client::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(1 + extraKeys.size());
  keys.push_back(publicKey);
  keys.insert(keys.end(), extraKeys.begin(), extraKeys.end());
  return keys;
}

bool Client::Owns(std::string_view key) const {
  return key == publicKey || std::ranges::find(extraKeys, key) != extraKeys.end();
}

Time Client::LastActive() const {
  // The zero time stands for "never"; it must not win over a pairing time before 1970.
  if (isZero(lastSeen)) return pairedAt;
  return lastSeen > pairedAt ? lastSeen : pairedAt;
}

}  // namespace velon::state
