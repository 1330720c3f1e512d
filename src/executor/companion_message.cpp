/*
 * Maps a power word to its number and writes the JSON text that carries it to a companion
 * listener.
 */
#include "executor/companion_message.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/quote.h"

namespace velon::executor {

Result<int> companionCode(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, int>, 4> kCodes{{
      {"shutdown", 0}, {"reboot", 1}, {"sleep", 2}, {"lock", 3}}};
  std::string lower(word);
  for (char& c : lower) {
    // Folds ASCII letters only, whatever the locale: "Reboot" becomes "reboot" and gives 1, while
    // "reboot " with a trailing space fails.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, code] : kCodes) {
    if (lower == name) return code;
  }
  return fail("unsupported companion command " + quote(word));
}

Result<std::string> encodeCompanionMessage(std::string_view macAddress, int code) {
  // A JSON exception becomes an error result here, so callers have only the Result to check.
  try {
    Json json = Json::object();
    json["MacAddress"] = std::string(macAddress);
    json["Command"] = code;
    return toWireJson(json);
  } catch (const Json::exception& e) {
    return wrap(Error(e.what()), "encode companion command");
  }
}

}  // namespace velon::executor
