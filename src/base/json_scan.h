#pragma once
// Finding where the first JSON value of a text ends, for bodies that may carry more after it
// (a stream decoder reads one value and leaves the rest).

#include <cstddef>
#include <optional>
#include <string_view>

namespace velon {

// The offset just past the first value of text (leading white space skipped), or nullopt when
// text is blank or the value does not end within it. Only finds the end; the parser checks the
// value itself.
std::optional<std::size_t> firstJsonValueEnd(std::string_view text);

}  // namespace velon
