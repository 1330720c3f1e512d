#pragma once
// The file form of State: members in their fixed order, two-space indentation, a final line
// feed; read leniently (letter case of names ignored, unknown members dropped, missing ones
// left empty).

#include <string>
#include <string_view>

#include "base/error.h"
#include "state/records.h"

namespace velon::state {

// Fails only when the stored region text is not a JSON value.
Result<std::string> encodeState(const State& state);

Result<State> decodeState(std::string_view text);

}  // namespace velon::state
