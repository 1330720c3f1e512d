#pragma once
// The parts of http and https URLs that the HTTP client needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::net {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // name or IP literal, without brackets
  std::uint16_t port = 0;
  bool explicitPort = false;
  std::string target;  // path and query, at least "/"; the fragment is dropped

  // host[:port] as the Host header writes it (brackets around IPv6, port only when given).
  std::string hostHeader() const;
  std::string text() const;
};

// Accepts absolute http and https URLs only; user information is refused.
Result<Url> parseUrl(std::string_view text);

// The URL a Location header points to, taken relative to base.
Result<Url> resolveReference(const Url& base, std::string_view reference);

}  // namespace velon::net
