#pragma once
// Lenient reading of JSON text: string contents that are not well-formed UTF-8 (stray bytes,
// lone UTF-16 surrogate escapes) become U+FFFD instead of failing the whole document.

#include <optional>
#include <string>
#include <string_view>

namespace velon {

// The text with each such byte or escape replaced, or nullopt when there is nothing to replace.
std::optional<std::string> repairJsonStrings(std::string_view text);

}  // namespace velon
