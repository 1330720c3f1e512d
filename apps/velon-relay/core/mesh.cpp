/*
 * Reads and checks what a relay is told about its region: the shared key, the claim a login makes
 * to it, and the list of relays. Key text passes through one decoder, whether it comes from
 * configuration or from a login, and temporary key bytes are wiped after use. The parsed list
 * keeps its order, and this relay finds its own place in it by host and port. The redial delay is
 * computed here too, from state that its caller resets.
 */
#include "core/mesh.h"

#include <algorithm>
#include <cctype>

#include "base/hex.h"
#include "base/json.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::relay {

namespace {

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Hex digits into bytes, without an early return that would tell how far a guess matched.
bool decodeHex(std::string_view text, std::array<std::uint8_t, kMeshKeySize>& out) {
  // Only the length is checked early; it says nothing about the digits.
  if (text.size() != 2 * kMeshKeySize) return false;
  int bad = 0;
  for (std::size_t i = 0; i < kMeshKeySize; ++i) {
    int high = hexDigitValue(text[2 * i]);
    int low = hexDigitValue(text[2 * i + 1]);
    // A valid digit is 0 to 15 and leaves bit 8 clear, while -1 sets it. The bit is gathered over
    // all digits, so one bad digit anywhere fails the whole text, but only after the loop has
    // ended.
    bad |= (high | low) & 0x100;  // -1 has every bit set
    out[i] = static_cast<std::uint8_t>((high << 4 | low) & 0xff);
  }
  return bad == 0;
}

}  // namespace

Result<MeshKey> MeshKey::parse(std::string_view text) {
  std::array<std::uint8_t, kMeshKeySize> bytes{};
  if (!decodeHex(trimmed(text), bytes)) {
    // Digits before a bad one have already been decoded, so the failure path wipes as well.
    tunnelnet::crypto::wipeObject(bytes);
    return fail("a mesh key is 64 hex digits");
  }
  MeshKey key(bytes);
  tunnelnet::crypto::wipeObject(bytes);
  return key;
}

// The class declares its copies and so has no move of its own: handing a key on copies it, and
// each object wipes its own bytes.
MeshKey::~MeshKey() { tunnelnet::crypto::wipeObject(bytes_); }

std::string MeshKey::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kMeshKeySize);
  for (std::uint8_t b : bytes_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The text is not trimmed here, unlike in parse, so a login must carry exactly 64 digits. The
// comparison runs even when a digit was bad, and the result still needs both checks to hold.
bool MeshKey::matches(std::string_view text) const {
  std::array<std::uint8_t, kMeshKeySize> claimed{};
  bool wellFormed = decodeHex(text, claimed);
  bool equal = tunnelnet::crypto::equalConstantTime(claimed, bytes_);
  tunnelnet::crypto::wipeObject(claimed);
  return wellFormed && equal;
}

std::string meshClientInfoJson(const MeshKey& key) {
  // Hex digits need no JSON escaping, so the key can be joined in as it is.
  return R"({"version":2,"CanAckPings":true,"meshKey":")" + key.hex() + R"("})";
}

MeshClaim meshClaimOf(std::string_view loginJson, const std::optional<MeshKey>& key) {
  auto json = parseJson(loginJson);
  if (!json || !json->is_object()) return MeshClaim::None;
  const Json* claimed = findMember(*json, "meshKey");
  if (claimed == nullptr) return MeshClaim::None;
  // A relay without a key answers Wrong, not None, to a login that carries one, and so does a key
  // that is not a string: such a login is not taken for an ordinary client.
  if (!key || !claimed->is_string()) return MeshClaim::Wrong;
  return key->matches(claimed->get_ref<const std::string&>()) ? MeshClaim::Proven : MeshClaim::Wrong;
}

Result<std::vector<MeshNode>> parseMeshNodes(std::string_view text) {
  std::vector<MeshNode> out;
  std::size_t start = 0;
  // The bound includes text.size() so that an empty text still yields one empty item and fails.
  // After the last item start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      // One trailing comma is accepted: "a,b," gives two relays, while "," and "a,,b" fail.
      if (comma == text.size() && !out.empty()) break;
      return fail("empty relay in the list");
    }
    MeshNode node;
    std::string_view portText;
    // "[fd00::1]:8443" gives host "fd00::1" and port text "8443"; the brackets are dropped here
    // and put back by meshNodeText.
    if (item.front() == '[') {
      std::size_t close = item.find(']');
      if (close == std::string_view::npos) return fail("bad relay \"" + std::string(item) + "\": no closing ]");
      node.host = std::string(item.substr(1, close - 1));
      std::string_view rest = item.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return fail("bad relay \"" + std::string(item) + "\": want [ADDRESS]:PORT");
        portText = rest.substr(1);
        if (portText.empty()) return fail("bad relay \"" + std::string(item) + "\": empty port");
      }
    } else {
      std::size_t colon = item.find(':');
      // Without brackets a second colon is ambiguous: the end of "fd00::1:443" could be a port or
      // part of the address.
      if (colon != std::string_view::npos && item.find(':', colon + 1) != std::string_view::npos) {
        return fail("bad relay \"" + std::string(item) + "\": write IPv6 addresses as [ADDRESS]:PORT");
      }
      node.host = std::string(item.substr(0, colon));
      if (colon != std::string_view::npos) {
        portText = item.substr(colon + 1);
        if (portText.empty()) return fail("bad relay \"" + std::string(item) + "\": empty port");
      }
    }
    if (node.host.empty()) return fail("bad relay \"" + std::string(item) + "\": no host");
    bool hostOk = std::all_of(node.host.begin(), node.host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' || c == '_';
    });
    if (!hostOk) return fail("bad relay \"" + std::string(item) + "\": bad host");
    if (!portText.empty()) {
      unsigned long port = 0;
      // At most five digits reach stoul, so it cannot throw; a value such as 99999 is left to the
      // range check. With no port text the node keeps its default of 443.
      bool digits = portText.size() <= 5 && std::all_of(portText.begin(), portText.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (digits) port = std::stoul(std::string(portText));
      if (!digits || port == 0 || port > 65535) {
        return fail("bad relay \"" + std::string(item) + "\": the port must be 1 to 65535");
      }
      node.port = static_cast<std::uint16_t>(port);
    }
    // The default port is already filled in, so "A.example" and "a.example:443" count as the same
    // relay. This keeps findSelf's answer unambiguous.
    for (const MeshNode& seen : out) {
      if (seen.port == node.port && std::equal(seen.host.begin(), seen.host.end(), node.host.begin(), node.host.end(),
                                               [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return fail("relay \"" + std::string(item) + "\" is named twice");
      }
    }
    out.push_back(std::move(node));
  }
  return out;
}

std::string meshNodeText(const MeshNode& node) {
  bool v6 = node.host.find(':') != std::string::npos;
  return (v6 ? "[" + node.host + "]" : node.host) + ":" + std::to_string(node.port);
}

Result<std::size_t> findSelf(const std::vector<MeshNode>& nodes, std::string_view hostName, std::uint16_t port) {
  std::string_view host = hostName;
  // List hosts are stored without brackets, so an IPv6 host name given with them must lose them to
  // match.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string& h = nodes[i].host;
    bool sameHost = std::equal(h.begin(), h.end(), host.begin(), host.end(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (sameHost && nodes[i].port == port) return i;
  }
  return fail("this relay (--hostname " + std::string(hostName) + ", port " + std::to_string(port) +
              ") is not in the list: name every relay of the region, this one too, in the same order on each");
}

// With the default timings successive calls start from 250, 500, 1000 and then 2000 ms. Only this
// plain value is stored, so jitter does not build up from one call to the next.
std::chrono::milliseconds MeshBackoff::next(const MeshTiming& timing, std::uint32_t random) {
  current_ = current_.count() == 0 ? timing.reconnectMin : std::min(timing.reconnectMax, 2 * current_);
  auto spread = current_.count() / 4;
  if (spread == 0) return current_;
  // For 250 ms the spread is 62, random % 125 gives 0 to 124, and the wait is 188 to 312 ms. At
  // the maximum of 2000 the wait can reach 2500, as jitter is added after the cap.
  return current_ + std::chrono::milliseconds(static_cast<std::int64_t>(random % static_cast<std::uint32_t>(2 * spread + 1)) - spread);
}

}  // namespace velon::relay
