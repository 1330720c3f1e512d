/*
 * Composes the tray's tooltip from a state and an optional status. The text is built as UTF-8,
 * converted to UTF-16 and only then cut, because the shell's limit counts UTF-16 units.
 */
#include "companion_state.h"

#include "base/utf8.h"

namespace velon::tray {

std::string_view stateText(CompanionState state) {
  switch (state) {
    case CompanionState::NotInstalled:
      return "Velon Companion isn't installed";
    case CompanionState::NoAccess:
      return "This account can't manage Velon Companion";
    case CompanionState::NotRunning:
      return "Velon Companion isn't running";
    // Checking and Ready both land here, so Ready without a status reads as still checking.
    default:
      return "Checking\u2026";
  }
}

std::string tooltipText(CompanionState state, const std::optional<BridgeStatus>& status) {
  std::string tip = "Velon Companion \u2014 ";
  tip += status ? std::string_view(status->name) : stateText(state);
  return tip;
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    Utf8Rune rune = decodeUtf8(utf8, pos);
    pos += rune.length;
    std::int32_t cp = rune.codePoint < 0 ? 0xFFFD : rune.codePoint;
    // Above U+FFFF a pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::u16string tooltipUnits(CompanionState state, const std::optional<BridgeStatus>& status) {
  std::string text = tooltipText(state, status);
  if (!status || !status->relayUnreachable) return cutTip(text);
  std::u16string note = u"\n" + toUtf16(kRelayUnreachableTip);
  // The note takes 26 units with its line feed, so the text before it keeps at most 101 of 127.
  return cutTip(text, kTipUnits - note.size()) + note;
}

std::u16string cutTip(std::string_view utf8, std::size_t units) {
  std::u16string tip = toUtf16(utf8);
  if (tip.size() <= units) return tip;
  std::size_t keep = units;
  // A high surrogate in the last kept place has lost its partner to the cut.
  if (tip[keep - 1] >= 0xD800 && tip[keep - 1] <= 0xDBFF) --keep;
  tip.resize(keep);
  return tip;
}

}  // namespace velon::tray
