#pragma once
// The record the bridge answers every command with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::protocol {

struct BridgeInfo {
  std::string name;
  std::string version;
  int protocolVersion = 0;
  std::string address;  // left out when empty
  friend bool operator==(const BridgeInfo&, const BridgeInfo&) = default;
};

struct Response {
  std::int64_t version = 0;
  std::string id;
  bool ok = false;
  std::string code;   // failures only
  std::string error;  // failures only
  std::optional<bool> awake;
  std::optional<std::int64_t> responseTimeMs;
  std::optional<BridgeInfo> bridge;
  friend bool operator==(const Response&, const Response&) = default;
};

// Compact JSON, members in record order, optional members left out when unset, HTML-safe.
std::string encodeResponse(const Response& response);

// The phone's side (lenient, as every record is read).
Result<Response> decodeResponse(std::string_view text);

}  // namespace velon::protocol
