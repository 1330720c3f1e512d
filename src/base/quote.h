#pragma once

#include <string>
#include <string_view>

namespace velon {

// The text in double quotes with backslash escapes for '"', '\\', control and non-printable
// characters; invalid UTF-8 bytes become \xNN (the "%q" of messages).
std::string quote(std::string_view text);

}  // namespace velon
