// state.json as the store reads it. A state that loads is written and read back unchanged (the
// relay region's layout aside), and the written form is stable (writing it again gives the
// same text).

#include "base/json.h"
#include "state/state_json.h"
#include "support.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = state::decodeState(fuzz::asText(data, size));
  if (!state) return 0;
  auto text = state::encodeState(*state);
  if (!text) return 0;
  auto again = state::decodeState(*text);
  fuzz::check(again.has_value(), "a written state loads");
  // The region is kept as text and written re-indented: only its layout may change.
  if (again->region != state->region) {
    auto before = parseJson(state->region), after = parseJson(again->region);
    fuzz::check(before.has_value() && after.has_value() && *before == *after, "the region keeps its value");
    again->region = state->region;
  }
  fuzz::check(*again == *state, "writing and loading keep the state");
  auto textAgain = state::encodeState(*again);
  fuzz::check(textAgain.has_value() && *textAgain == *text, "the written form is stable");
  return 0;
}
