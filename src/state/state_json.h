#pragma once
// The file form of State: members in their fixed order, two-space indentation, a final line
// feed; read leniently (letter case of names ignored, unknown members dropped, missing ones
// left empty).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "state/records.h"

namespace velon::state {

// One phone as state.json writes it; also its form in the control API's status answer.
Json encodeClient(const Client& client);
// index names the element in errors ("clients[3]").
Result<Client> decodeClient(const Json& json, std::size_t index);

// Fails only when the stored region text is not a JSON value.
Result<std::string> encodeState(const State& state);

Result<State> decodeState(std::string_view text);

}  // namespace velon::state
