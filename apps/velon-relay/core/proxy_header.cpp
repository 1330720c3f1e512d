/*
 * Recognizes which of the two header forms a stream opens with from as few bytes as have arrived,
 * then parses that form into its length and the client's address and port. Nothing is remembered
 * between calls, so the caller passes the stream from its first byte each time, with more of it
 * after an empty result. A failure is final, since later bytes can't mend it. The length in the
 * result covers the whole header, including parts that are skipped, so the connection's own bytes
 * start right there.
 */
#include "core/proxy_header.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace velon::relay {

namespace {

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                       0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr std::string_view kV1Start = "PROXY ";

// Compares only as many bytes as both have, so a short buffer matches until it differs. Callers
// check the size afterwards to tell a full match from a beginning.
bool startsLike(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  std::size_t n = std::min(bytes.size(), prefix.size());
  return std::memcmp(bytes.data(), prefix.data(), n) == 0;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the number far from overflowing; the check against 65535 then refuses
  // 65536 to 99999. "0" passes, "080" doesn't.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "PROXY TCP4 src dst sport dport" or "PROXY UNKNOWN ...", without the line end.
Result<ProxyHeader> parseV1Line(std::string_view line, std::size_t length) {
  std::array<std::string_view, 6> words{};
  std::size_t count = 0;
  // Splits at each single space, so two in a row give an empty word. Text left over after six
  // words makes the line fail below.
  while (!line.empty() && count < words.size()) {
    std::size_t space = line.find(' ');
    words[count++] = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  ProxyHeader out;
  out.length = length;
  // Accepted whatever follows the word: addresses after UNKNOWN are not read, and source stays
  // empty.
  if (count >= 2 && words[1] == "UNKNOWN") return out;
  if (count != 6 || !line.empty() || (words[1] != "TCP4" && words[1] != "TCP6")) {
    return fail("bad PROXY header line");
  }
  auto source = ClientAddress::parse(words[2]);
  auto destination = ClientAddress::parse(words[3]);
  auto sourcePort = parsePort(words[4]);
  // The family is judged by a colon in the text, not by the parsed address.
  bool v4 = words[1] == "TCP4";
  // A TCP6 line may carry an IPv4-mapped address, which reads back as IPv4.
  bool familyFits = source && destination &&
                    (v4 ? words[2].find(':') == std::string_view::npos && words[3].find(':') == std::string_view::npos
                        : words[2].find(':') != std::string_view::npos && words[3].find(':') != std::string_view::npos);
  // The destination is checked but not kept, so a header with a bad one is refused whole.
  if (!familyFits || !sourcePort || !parsePort(words[5])) return fail("bad PROXY header addresses");
  out.source = source;
  out.sourcePort = *sourcePort;
  return out;
}

Result<std::optional<ProxyHeader>> parseV1(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kMaxProxyHeaderV1));
  std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= kMaxProxyHeaderV1) return fail("PROXY header line too long");
    // A CR as the last byte may be the first half of the line end, so that case waits for more.
    if (text.find_first_of("\r\n") != std::string_view::npos && text.back() != '\r') {
      return fail("bad PROXY header line end");
    }
    return std::optional<ProxyHeader>{};
  }
  // The caller has matched the start, which holds no CR or LF, so end is never less than its size.
  std::string_view line = text.substr(kV1Start.size(), end - kV1Start.size());
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return fail("bad PROXY header line");
  }
  return std::optional<ProxyHeader>(VELON_TRY(parseV1Line(text.substr(0, end), end + 2)));
}

Result<std::optional<ProxyHeader>> parseV2(std::span<const std::uint8_t> bytes) {
  // The fixed part: 12 bytes of signature, one each for version and command and for family, two
  // for the length of the rest.
  if (bytes.size() < 16) return std::optional<ProxyHeader>{};
  std::uint8_t versionCommand = bytes[12];
  std::uint8_t family = bytes[13];
  // High byte first: 0x01 0x02 is 258.
  std::size_t length = static_cast<std::size_t>(bytes[14]) << 8 | bytes[15];
  if (versionCommand >> 4 != 2) return fail("unsupported PROXY header version");
  std::uint8_t command = versionCommand & 0x0f;
  if (command > 1) return fail("unknown PROXY header command");
  // Refused on the announced length, before waiting for bytes that would have to be buffered.
  if (16 + length > kMaxProxyHeader) return fail("PROXY header too long");
  if (bytes.size() < 16 + length) return std::optional<ProxyHeader>{};
  ProxyHeader out;
  out.length = 16 + length;
  if (command == 0) return std::optional<ProxyHeader>(out);  // LOCAL: the proxy's own connection
  const std::uint8_t* a = bytes.data() + 16;
  switch (family >> 4) {
    case 0x1: {  // IPv4: source, destination, source port, destination port
      // Two addresses of 4 bytes and two ports of 2 make 12, with the source port at offset 8. A
      // greater length is fine: what follows is skipped as part of the header.
      if (length < 12) return fail("PROXY header too short for IPv4 addresses");
      out.source = ClientAddress::ipv4({a[0], a[1], a[2], a[3]});
      out.sourcePort = static_cast<std::uint16_t>(a[8] << 8 | a[9]);
      break;
    }
    case 0x2: {
      // Likewise 16 + 16 + 2 + 2, with the source port at offset 32.
      if (length < 36) return fail("PROXY header too short for IPv6 addresses");
      std::array<std::uint8_t, 16> source{};
      std::memcpy(source.data(), a, 16);
      out.source = ClientAddress::ipv6(source);
      out.sourcePort = static_cast<std::uint16_t>(a[32] << 8 | a[33]);
      break;
    }
    case 0x0:  // unspecified
    case 0x3:  // a Unix socket: no address to count the client under
      break;
    default:
      return fail("unknown PROXY header address family");
  }
  return std::optional<ProxyHeader>(out);
}

}  // namespace

Result<std::optional<ProxyHeader>> parseProxyHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::optional<ProxyHeader>{};
  // The forms differ in their first byte, so a single byte already settles which one to wait for.
  if (startsLike(bytes, kV2Signature)) {
    if (bytes.size() < kV2Signature.size()) return std::optional<ProxyHeader>{};
    return parseV2(bytes);
  }
  auto v1Start = std::span(reinterpret_cast<const std::uint8_t*>(kV1Start.data()), kV1Start.size());
  if (startsLike(bytes, v1Start)) {
    if (bytes.size() < v1Start.size()) return std::optional<ProxyHeader>{};
    return parseV1(bytes);
  }
  return fail("no PROXY header");
}

}  // namespace velon::relay
