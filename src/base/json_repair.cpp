/*
 * Scans JSON text once, tracking only whether it is inside a string, and swaps malformed content
 * there for an escape of U+FFFD. Everything outside strings passes through untouched, so syntax
 * errors stay for the parser to report. Output is built lazily: unchanged stretches are copied in
 * runs between replacements, and text that needs none is never copied.
 */
#include "base/json_repair.h"

#include <cstdint>

#include "base/utf8.h"

namespace velon {

namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

// The value of the \uXXXX escape at text[pos] (pos at the backslash), or -1.
int escapedUnit(std::string_view text, std::size_t pos) {
  // The length test comes first, so callers may probe at or past the end and simply get -1.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLowSurrogate(int unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

}  // namespace

std::optional<std::string> repairJsonStrings(std::string_view text) {
  std::string out;
  bool changed = false;
  bool inString = false;
  std::size_t copiedUpTo = 0;  // text before this is in out already
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(text.substr(copiedUpTo, at - copiedUpTo));
    out.append(with);
    copiedUpTo = at + length;
    changed = true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (!inString) {
      if (c == '"') inString = true;
      ++pos;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++pos;
    } else if (c == '\\') {
      int unit = escapedUnit(text, pos);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, pos + 6))) {
        pos += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        replace(pos, 6, kReplacementEscape);
        pos += 6;
      } else {
        pos += 2;  // any other escape; the parser judges it
      }
    } else if (c >= 0x80) {
      Utf8Rune rune = decodeUtf8(text, pos);
      if (rune.codePoint < 0) replace(pos, 1, kReplacementEscape);
      pos += rune.length;
    } else {
      ++pos;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copiedUpTo));
  return out;
}

}  // namespace velon
