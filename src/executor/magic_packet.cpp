#include "executor/magic_packet.h"

#include "base/hex.h"
#include "base/quote.h"

namespace velon::executor {

namespace {

bool validLength(std::size_t n) { return n == 6 || n == 8 || n == 20; }

// Reads count hexadecimal digits at text[at] into bytes (count is 2 or 4).
bool readHex(std::string_view text, std::size_t at, std::size_t count, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < count; i += 2) {
    int hi = hexDigitValue(text[at + i]);
    int lo = hexDigitValue(text[at + i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> parseHardwareAddress(std::string_view text) {
  auto bad = [&] {
    return fail(quote(text) + " is not a hardware address of 6, 8 or 20 bytes");
  };
  std::vector<std::uint8_t> out;
  // Fourteen characters is the shortest accepted form, three dotted groups of four; the check also
  // keeps text[2] and text[4] in range.
  if (text.size() < 14) return bad();
  if (text[2] == ':' || text[2] == '-') {
    // Adding one counts a separator for the last group too: 17 characters give 18 / 3 = 6 bytes.
    if ((text.size() + 1) % 3 != 0 || !validLength((text.size() + 1) / 3)) return bad();
    for (std::size_t at = 0; at < text.size(); at += 3) {
      if (!readHex(text, at, 2, out)) return bad();
      if (at + 2 < text.size() && text[at + 2] != text[2]) return bad();
    }
    return out;
  }
  if (text[4] == '.') {
    // Five characters stand for two bytes, so 14 characters give 2 * 15 / 5 = 6.
    if ((text.size() + 1) % 5 != 0 || !validLength(2 * (text.size() + 1) / 5)) return bad();
    for (std::size_t at = 0; at < text.size(); at += 5) {
      if (!readHex(text, at, 4, out)) return bad();
      if (at + 4 < text.size() && text[at + 4] != '.') return bad();
    }
    return out;
  }
  return bad();
}

Result<std::vector<std::uint8_t>> MagicPacket(std::string_view mac) {
  auto address = parseHardwareAddress(mac);
  if (!address) return wrap(address.error(), "invalid MAC address");
  // The parser also accepts 8 and 20 bytes, which do not fit this packet.
  if (address->size() != 6) return fail("MAC address must contain 6 bytes");
  std::vector<std::uint8_t> packet(6, 0xff);
  packet.reserve(kMagicPacketSize);
  // The 6 leading bytes and 16 * 6 address bytes fill the reserved 102 exactly.
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address->begin(), address->end());
  return packet;
}

}  // namespace velon::executor
