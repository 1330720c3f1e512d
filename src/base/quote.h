#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velon {

// The text in double quotes with backslash escapes for '"', '\\', control and non-printable
// characters; invalid UTF-8 bytes become \xNN (the "%q" of messages).
std::string quote(std::string_view text);

// The text for a console line when it comes from outside (a phone's name, a server's answer):
// as it is, except that what quote() escapes because it would not print plainly (controls,
// escape sequences, invisible format characters, invalid UTF-8) is written as the same
// escape, so that the text cannot drive the terminal. Quotes and backslashes stay as they are.
std::string printable(std::string_view text);

// Whether quote() shows the code point as it is (not controls, separators, format characters,
// private use or noncharacters).
bool isPrintableRune(std::int32_t codePoint);

}  // namespace velon
