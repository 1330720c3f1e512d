#pragma once
// Looks at JSON source text without building values. The relay region is kept as the exact
// text it had in the file, which a parsed-and-reprinted value would not give (number forms,
// escapes and spacing inside it would change).

#include <cstddef>
#include <optional>
#include <string_view>

namespace velon::state {

// The text of the value of the last top-level member whose name matches `name` the way
// findMember matches names (letter case ignored). `document` must already have been parsed
// successfully as a JSON object; anything else gives nullopt.
std::optional<std::string_view> topLevelMemberText(std::string_view document,
                                                   std::string_view name);

// The deepest nesting of arrays and objects in the text (0 for a scalar). The JSON writer
// recurses once per level, so documents from outside are held to a limit before any rewrite.
std::size_t nestingDepth(std::string_view text);

}  // namespace velon::state
