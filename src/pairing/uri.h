#pragma once
// The pairing URI that the operator shows to the phone as a QR code.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velon::pairing {

inline constexpr std::string_view kURIPrefix = "velon://bridge/pair?";
// The version of the URI format the phone reads.
inline constexpr int kURIVersion = 1;

struct URIFields {
  std::string address;             // a: the tunnel address, passed through unchanged
  std::string code;                // c
  std::vector<std::string> hosts;  // h: joined with ","
  std::string bridgeName;          // n
  std::uint16_t port = 0;          // p
};

// kURIPrefix and the query with keys in ascending order: a, c, h, n, p, v.
std::string pairingURI(const URIFields& fields);

// Query escaping of URLs: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte a %XX escape with upper-case digits.
std::string queryEscape(std::string_view text);

// name=value pairs sorted by name and joined with "&", both escaped.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> parameters);

}  // namespace velon::pairing
