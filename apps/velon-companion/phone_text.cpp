#include "apps/velon-companion/phone_text.h"

#include "apps/velon-companion/local_time.h"
#include "base/utf8.h"

namespace velon::cli {

namespace {

constexpr std::string_view kKeyPrefix = "nodekey:";
constexpr std::size_t kShortKeyLength = 12;
constexpr std::size_t kNameColumn = 24;

std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decodeUtf8(text, pos).length) ++count;
  return count;
}

// The lower-case partner of an upper-case letter; other code points unchanged.
std::int32_t foldRune(std::int32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Latin Extended-A pairs: upper case even, lower case odd, except the odd-first stretches.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  return c;
}

}  // namespace

std::string shortKey(std::string_view publicKey) {
  if (publicKey.starts_with(kKeyPrefix)) publicKey.remove_prefix(kKeyPrefix.size());
  return std::string(publicKey.substr(0, kShortKeyLength));
}

std::string phoneLine(const state::Client& phone) {
  std::string line = phone.name;
  for (std::size_t n = runeCount(phone.name); n < kNameColumn; ++n) line += ' ';
  line += ' ';
  line += shortKey(phone.publicKey);
  line += "  paired ";
  line += localDateTimeText(phone.pairedAt);
  line += '\n';
  return line;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Utf8Rune ra = decodeUtf8(a, i), rb = decodeUtf8(b, j);
    // Invalid bytes match only the same invalid byte.
    if (ra.codePoint < 0 || rb.codePoint < 0) {
      if (ra.codePoint != rb.codePoint || a[i] != b[j]) return false;
    } else if (foldRune(ra.codePoint) != foldRune(rb.codePoint)) {
      return false;
    }
    i += ra.length;
    j += rb.length;
  }
  return i == a.size() && j == b.size();
}

bool phoneMatches(const state::Client& phone, std::string_view arg) {
  // Every key starts with the empty text: an empty argument would pick a phone at random.
  if (arg.empty()) return false;
  return equalFold(phone.name, arg) || phone.publicKey.starts_with(arg) || shortKey(phone.publicKey).starts_with(arg);
}

}  // namespace velon::cli
