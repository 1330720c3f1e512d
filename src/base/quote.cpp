#include "base/quote.h"

#include <cstdio>

#include "base/utf8.h"

namespace velon {

namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

bool isPrintableRune(std::int32_t cp) {
  // Also rejects negative values, so the -1 of a failed decode counts as not printable; the
  // logger's quoting test relies on this.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  // Format and separator characters that would hide or break the text.
  switch (cp) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so it matches the last two code points of each one: U+FFFE and
  // U+FFFF, but also U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
  return true;
}

namespace {

// Appends text with every character that quote() would not show as it is written as an escape.
// Double quotes and backslashes are escaped only inside quotes.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Rune r = decodeUtf8(text, i);
    if (r.codePoint < 0) {
      // The unsigned cast prevents sign extension, which would print byte 0xFF as ffffffff where
      // char is signed.
      appendEscape(out, "\\x%02x", static_cast<std::uint8_t>(text[i]));
      i += 1;
      continue;
    }
    std::int32_t cp = r.codePoint;
    switch (cp) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(cp)) {
          out.append(text.substr(i, r.length));
        } else if (cp < 0x80) {
          appendEscape(out, "\\x%02x", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          appendEscape(out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          appendEscape(out, "\\U%08x", static_cast<unsigned>(cp));
        }
    }
    i += r.length;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, true);
  out.push_back('"');
  return out;
}

// The result cannot be decoded back: a line feed and a literal backslash followed by n both come
// out as \n. Use quote() where that difference matters.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string cutOutsideText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = 0;
  while (keep < text.size()) {
    Utf8Rune rune = decodeUtf8(text, keep);
    if (keep + rune.length > limit) break;
    keep += rune.length;
  }
  return std::string(text.substr(0, keep)) + "... (" + std::to_string(text.size() - keep) + " more bytes)";
}

}  // namespace velon
