#pragma once
// Letter case of any Unicode text, for names that people type (a phone's name on the command
// line): the simple case folding of the Unicode Character Database, one code point to one.

#include <cstdint>
#include <string_view>

namespace velon {

// The code point's simple case folding; code points without one are returned unchanged.
std::int32_t foldCase(std::int32_t codePoint);

// Equal after simple case folding of every code point. Invalid UTF-8 bytes match only the same
// byte.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace velon
