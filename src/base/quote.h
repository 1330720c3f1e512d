#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velon {

// The text in double quotes with backslash escapes for '"', '\\', control and non-printable
// characters; invalid UTF-8 bytes become \xNN (the "%q" of messages).
std::string quote(std::string_view text);

// Whether quote() shows the code point as it is (not controls, separators, format characters,
// private use or noncharacters).
bool isPrintableRune(std::int32_t codePoint);

}  // namespace velon
