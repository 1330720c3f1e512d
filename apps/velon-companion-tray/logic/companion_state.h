#pragma once
// What the tray knows about the bridge: the state a refresh computed and the status it fetched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.h"

namespace velon::tray {

enum class CompanionState : int {
  Checking = 0,
  NotInstalled = 1,
  NoAccess = 2,
  NotRunning = 3,
  Ready = 4,
};

// The text the menu and the tooltip show when no status is there.
std::string_view stateText(CompanionState state);

// One paired phone as the tray shows it.
struct Phone {
  std::string name;
  std::string publicKey;
  bool operator==(const Phone&) const = default;
};

// The parts of the control API's status that the tray uses.
struct BridgeStatus {
  std::string name;
  std::vector<Phone> clients;
  state::Settings settings;
  // Remote Bridge is on and its relay cannot be reached (a failure says why), so no phone away
  // from home reaches the bridge although it runs.
  bool relayUnreachable = false;
};

// The shell's tooltip field holds 128 UTF-16 units with the terminating zero.
inline constexpr std::size_t kTipUnits = 127;

// "Velon Companion — " and the status's name, or the state's text without a status.
std::string tooltipText(CompanionState state, const std::optional<BridgeStatus>& status);

// The line the tooltip ends with while the relay cannot be reached.
inline constexpr std::string_view kRelayUnreachableTip = "Can't reach a Velon relay";

// The tooltip as the shell takes it: tooltipText cut so that, when the relay cannot be
// reached, kRelayUnreachableTip still fits on a line of its own after it.
std::u16string tooltipUnits(CompanionState state, const std::optional<BridgeStatus>& status);

// The text as UTF-16, cut after kTipUnits units. A surrogate pair that the cut would split is
// dropped whole, so the shell never shows half a character.
std::u16string cutTip(std::string_view utf8, std::size_t units = kTipUnits);

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string toUtf16(std::string_view utf8);

}  // namespace velon::tray
