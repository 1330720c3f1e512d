#pragma once
// Minimal UTF-8 decoding shared by the quoting and JSON writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velon {

// Decodes one code point at text[pos]. Returns the code point and its length in bytes, or
// length 1 with code point -1 for an invalid or truncated sequence (overlongs and surrogates
// are invalid).
struct Utf8Rune {
  std::int32_t codePoint;
  std::size_t length;
};
Utf8Rune decodeUtf8(std::string_view text, std::size_t pos);

void appendUtf8(std::string& out, std::int32_t codePoint);

}  // namespace velon
