#pragma once
// The JSON conventions of the system. Reading is lenient: member names match without regard to
// letter case, unknown members are ignored, the last duplicate wins and null leaves a field
// as it was. Writing on the wire is compact with HTML-safe escapes; files use two-space
// indentation and end with a line feed. Member order is insertion order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace velon {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this are refused: nothing the system exchanges comes close, and
// writing or freeing a document recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses a whole JSON text; never throws.
Result<Json> parseJson(std::string_view text);

// The member matching name without regard to letter case (the last one in document order),
// or nullptr when absent or null.
const Json* findMember(const Json& object, std::string_view name);

// Lenient field readers: an absent or null member leaves `out` unchanged; a member of the
// wrong type fails with a decoding error naming the member.
Status readMember(const Json& object, std::string_view name, std::string& out);
Status readMember(const Json& object, std::string_view name, bool& out);
Status readMember(const Json& object, std::string_view name, std::int64_t& out);
Status readMember(const Json& object, std::string_view name, int& out);
Status readMember(const Json& object, std::string_view name, Time& out);
Status readMember(const Json& object, std::string_view name, std::vector<std::string>& out);
// Fails unless the value is an object (used before reading members of a record).
Status expectObject(const Json& value, std::string_view what);

// Compact, HTML-safe (\u003c \u003e \u0026 \u2028 \u2029), invalid UTF-8 as U+FFFD.
std::string toWireJson(const Json& value);
// Two-space indentation, HTML-safe like the wire form, ending with a line feed.
std::string toFileJson(const Json& value);

}  // namespace velon
