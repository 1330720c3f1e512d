/*
 * Turns the token file into either a trimmed token or the state that explains its absence, telling
 * refused access and a missing file apart from other read errors.
 */
#include "companion_link.h"

#include "base/file.h"
#include "state/control_token.h"

namespace velon::tray {

TokenRead readToken(const std::string& dir) {
  auto text = readFile(pathFromUtf8(dir) / std::string(state::kControlTokenFile));
  if (!text) {
    if (isPermission(text.error())) return {std::nullopt, CompanionState::NoAccess};
    if (isNotExist(text.error())) return {std::nullopt, CompanionState::NotInstalled};
    return {std::nullopt, CompanionState::NotRunning};
  }
  std::string_view t = *text;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = t.find_first_not_of(kSpace);
  std::size_t end = t.find_last_not_of(kSpace);
  // A file of nothing but white space gives an empty token, which is still a token.
  std::string token = begin == std::string_view::npos ? std::string() : std::string(t.substr(begin, end - begin + 1));
  return {std::move(token), CompanionState::Ready};
}

}  // namespace velon::tray
