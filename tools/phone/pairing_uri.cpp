/*
 * Turns the text of a pairing URI into a checked PairingURI. parsePairingURI cuts off the
 * fragment, checks scheme, host and path, and has parseQuery split and unescape the parameters
 * into a map. It then validates them one at a time, so the first problem found is the one
 * reported, and no partly filled result is returned. Unknown parameters are ignored.
 */
#include "phone/pairing_uri.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/ascii.h"
#include "base/quote.h"
#include "tunnelnet/endpoint/address.h"

namespace velon::phone {

namespace {

// Returns -1 for a character that is no hex digit, which queryUnescape takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isCodeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const Sentinel kBrokenEscape{"broken %-escape"};

std::unexpected<Error> invalid(std::string why) { return fail("invalid pairing URI: " + why); }

Result<std::map<std::string, std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::string> parameters;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr takes all that is left; the next line then
    // empties query, which ends the loop.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators are harmless: "v=1&&p=80" gives two parameters.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its name or value.
    // Names are compared unescaped: "%63=x&c=y" gives c twice and is refused.
    auto name = queryUnescape(pair.substr(0, eq));
    if (!name) return invalid("a parameter name has a broken %-escape");
    // The value itself is not repeated in the message: it may be the code.
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return invalid("parameter " + quote(*name) + " has a broken %-escape");
    // A repeated parameter means the URI was not written by a bridge; neither value is trusted.
    if (parameters.contains(*name)) return invalid("parameter " + quote(*name) + " is given twice");
    parameters.emplace(std::move(*name), std::move(*value));
  }
  return parameters;
}

}  // namespace

Result<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text. For "%4", i + 2 is 2 and the size is 2, so it fails;
      // "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return fail(kBrokenEscape);
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return fail(kBrokenEscape);
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step passes the last of them.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<PairingURI> parsePairingURI(std::string_view text) {
  // Must come first, or a fragment would end up in the last parameter's value.
  std::size_t fragment = text.find('#');
  if (fragment != std::string_view::npos) text = text.substr(0, fragment);
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || !equalFoldAscii(text.substr(0, schemeEnd), "velon")) {
    return invalid("it does not start with velon://");
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  std::size_t queryStart = rest.find('?');
  // Cutting at "?" before looking for "/" keeps a slash inside a parameter from being taken for
  // the path.
  std::string_view location = rest.substr(0, queryStart);
  std::size_t slash = location.find('/');
  std::string_view host = location.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : location.substr(slash);
  // The host is compared without regard to case, but the path must match exactly, so "/Pair" or a
  // trailing slash is refused.
  if (!equalFoldAscii(host, "bridge") || path != "/pair") return invalid("it is not a bridge pairing URI");
  std::string_view query = queryStart == std::string_view::npos ? std::string_view() : rest.substr(queryStart + 1);

  auto parameters = VELON_TRY(parseQuery(query));
  // Treats an empty value like an absent one, so the checks below start from non-empty text.
  auto take = [&parameters](const std::string& name) -> Result<std::string> {
    auto it = parameters.find(name);
    if (it == parameters.end() || it->second.empty()) return invalid("parameter \"" + name + "\" is missing");
    return it->second;
  };

  std::string version = VELON_TRY(take("v"));
  // Compared as text, so "01" is refused although it equals 1 as a number.
  if (version != std::to_string(kPairingURIVersion)) {
    return invalid("version " + version + " is not supported (this program reads version " +
                   std::to_string(kPairingURIVersion) + ")");
  }

  PairingURI uri;
  uri.code = VELON_TRY(take("c"));
  if (uri.code.size() != kPairingCodeLength || !std::ranges::all_of(uri.code, isCodeCharacter)) {
    return invalid("the pairing code is not " + std::to_string(kPairingCodeLength) + " URL-safe Base64 characters");
  }

  std::string hosts = VELON_TRY(take("h"));
  // Walks the list comma by comma. "a,b" gives "a" with start moving to 2, then "b" with no comma
  // left, which ends the loop; "a," fails on its empty last entry. At least one host is therefore
  // stored.
  for (std::size_t start = 0;;) {
    std::size_t comma = hosts.find(',', start);
    std::string one = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (one.empty()) return invalid("the host list has an empty entry");
    uri.hosts.push_back(std::move(one));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  std::string port = VELON_TRY(take("p"));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x"; a number too
  // large for unsigned sets ec. The range check must precede the narrowing cast below, which would
  // turn 65616 into 80.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return invalid("port " + quote(port) + " is not a number from 1 to 65535");
  }
  uri.port = static_cast<std::uint16_t>(value);

  uri.address = VELON_TRY(take("a"));
  auto address = tunnelnet::parseAddress(uri.address);
  if (!address) return invalid("the bridge's address: " + address.error().text());
  // The regions are how the phone reaches the bridge away from home; without one it never can.
  if (address->regions.empty()) return invalid("the bridge's address names no relay region");

  // The name is optional, so it bypasses take and may be empty.
  if (auto it = parameters.find("n"); it != parameters.end()) uri.bridgeName = it->second;
  return uri;
}

}  // namespace velon::phone
