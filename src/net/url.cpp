/*
 * Parses http and https URLs into their parts, writes them back as text, and resolves references
 * against a base URL. Parsing cuts the text from the outside in: scheme, fragment, authority,
 * target, then host and port, and it refuses the whole URL at the first part that breaks a rule.
 * Resolving mostly builds a new target on a copy of the base, writes that out and parses it again,
 * so that a reference passes the same checks as a URL given in full.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velon::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// The length of the scheme that starts text, or 0 when text is a relative reference. A scheme
// ends at the first ':' only when no '/', '?' or '#' comes before it and it is made of scheme
// characters, so "/login?next=https://x/" is a path, not a URL with an odd scheme.
std::size_t schemeLength(std::string_view text) {
  std::size_t end = text.find_first_of(":/?#");
  if (end == std::string_view::npos || end == 0 || text[end] != ':') return 0;
  if (!std::isalpha(static_cast<unsigned char>(text.front()))) return 0;
  for (char c : text.substr(0, end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return end;
}

}  // namespace

std::string Url::hostHeader() const {
  std::string h;
  // Only an IPv6 literal can hold a colon here, since parseUrl refuses one in a name, so the colon
  // alone decides on the brackets.
  if (host.find(':') != std::string::npos) {
    h.append(1, '[').append(host).append(1, ']');
  } else {
    h = host;
  }
  if (explicitPort) h.append(1, ':').append(std::to_string(port));
  return h;
}

std::string Url::text() const { return scheme + "://" + hostHeader() + target; }

Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail("parse URL " + std::string(text) + ": " + std::string(why)); };
  std::size_t colon = schemeLength(text);
  if (colon == 0 || text.substr(colon, 3) != "://") return bad("missing scheme");
  Url url;
  url.scheme = lower(text.substr(0, colon));
  if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  } else {
    return bad("unsupported scheme");
  }
  std::string_view rest = text.substr(colon + 3);
  std::size_t fragment = rest.find('#');
  // The fragment goes first, so that a '/', '?' or '@' inside it is not taken for part of the path
  // or authority.
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  std::size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  url.target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (url.target.front() == '?') url.target = std::string(1, '/').append(url.target);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad host");
      portText = after.substr(1);
      url.explicitPort = true;
    }
    // Every IPv6 address has at least two colons; without them the brackets would be lost when
    // the URL is written again, and "[2D0]" would name the host "2d0".
    if (std::count(url.host.begin(), url.host.end(), ':') < 2 ||
        url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return bad("bad IPv6 address");
    }
  } else {
    std::size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      portText = authority.substr(portColon + 1);
      authority = authority.substr(0, portColon);
      // Set even when nothing follows the colon, so that "host:" reaches the port check below and
      // is refused there.
      url.explicitPort = true;
    }
    url.host = lower(authority);
    if (url.host.empty()) return bad("missing host");
    if (!std::all_of(url.host.begin(), url.host.end(), validHostChar)) return bad("bad host");
  }
  if (url.explicitPort) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by ptr
    // falling short of the end. 70000 fits in value and needs the range check before the narrowing
    // cast.
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      return bad("bad port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  for (char c : url.target) {
    // A space or line break would end the target early in an HTTP request line. The cast lets
    // bytes from 0x80 up pass instead of comparing as negative numbers.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("bad character in path");
  }
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  // A first segment with a colon counts as a scheme: "img:1.png" goes to parseUrl, which refuses
  // it because "://" does not follow.
  if (schemeLength(reference) != 0) return parseUrl(reference);
  if (reference.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(reference));
  Url out = base;
  std::size_t fragment = reference.find('#');
  if (fragment != std::string_view::npos) reference = reference.substr(0, fragment);
  // An empty reference, or one that was only a fragment, means the base itself, query included.
  if (reference.empty()) return out;
  if (reference.front() == '/') {
    out.target = std::string(reference);
  } else if (reference.front() == '?') {
    out.target = base.target.substr(0, base.target.find('?')) + std::string(reference);
  } else {
    std::string path = base.target.substr(0, base.target.find('?'));
    // The query is cut before looking for the last '/', as it may contain slashes itself. With the
    // base target "/a/b?x=/1", the reference "c" gives "/a/c".
    out.target = path.substr(0, path.rfind('/') + 1) + std::string(reference);
  }
  return parseUrl(out.text());
}

}  // namespace velon::net
