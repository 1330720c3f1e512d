/*
 * Builds the pairing URI: the fields become name and value pairs, which are sorted, escaped and
 * joined behind the prefix.
 */
#include "pairing/uri.h"

#include <algorithm>

namespace velon::pairing {

// Works on bytes, so a UTF-8 character becomes several escapes: "é" (C3 A9) gives "%C3%A9". A
// space becomes '+', and a real '+' becomes "%2B", which keeps the two apart.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> parameters) {
  // Sorting by name makes the output independent of the order the caller lists; the stable sort
  // keeps repeated names in their given order.
  std::stable_sort(parameters.begin(), parameters.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(name) + "=" + queryEscape(value);
  }
  return out;
}

std::string pairingURI(const URIFields& fields) {
  std::string hosts;
  for (const std::string& host : fields.hosts) hosts += (hosts.empty() ? "" : ",") + host;
  return std::string(kURIPrefix) + encodeQuery({
                                       {"v", std::to_string(kURIVersion)},
                                       {"a", fields.address},
                                       {"h", hosts},
                                       {"p", std::to_string(fields.port)},
                                       {"c", fields.code},
                                       {"n", fields.bridgeName},
                                   });
}

}  // namespace velon::pairing
