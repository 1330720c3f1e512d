#pragma once
// Looks at JSON source text without building values. The relay region is kept as the exact
// text it had in the file, which a parsed-and-reprinted value would not give (number forms,
// escapes and spacing inside it would change).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velon::state {

// The text of the value of the last top-level member whose name matches `name` the way
// findMember matches names (letter case ignored). `document` must already have been parsed
// successfully as a JSON object; anything else gives nullopt.
std::optional<std::string_view> topLevelMemberText(std::string_view document,
                                                   std::string_view name);

// A valid JSON value laid out the way the file writer lays out a document: one member or
// element per line, two spaces per level starting `depth` levels in, ": " after member names,
// empty containers as {} and []. Only whitespace changes: names, strings, numbers and literals
// are copied exactly as they stand, so that a value read from a file is written back unchanged.
std::string indentValueText(std::string_view value, std::size_t depth);

// The deepest nesting of arrays and objects in the text (0 for a scalar). The JSON writer
// recurses once per level, so documents from outside are held to a limit before any rewrite.
std::size_t nestingDepth(std::string_view text);

}  // namespace velon::state
