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

// At most `limit` bytes of text from outside, cut at a character boundary, with "..." and the
// number of bytes left out after it when cut: an error or log line quotes a relay's or a
// server's answer without carrying a megabyte of it.
std::string cutOutsideText(std::string_view text, std::size_t limit);

// What errors and log values quote of outside text at most.
inline constexpr std::size_t kOutsideTextLimit = 256;

// Whether quote() shows the code point as it is (not controls, separators, format characters,
// private use or noncharacters).
bool isPrintableRune(std::int32_t codePoint);

}  // namespace velon
