#pragma once
// The datagram that asks a companion listener on another computer to run a power command.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::executor {

inline constexpr std::uint16_t kCompanionPort = 20388;

// "shutdown" 0, "reboot" 1, "sleep" 2, "lock" 3, in any letter case; others fail with
// "unsupported companion command %q" quoting the word as given.
Result<int> companionCode(std::string_view word);

// {"MacAddress":...,"Command":...} compactly; the MAC text goes as the phone wrote it.
Result<std::string> encodeCompanionMessage(std::string_view macAddress, int code);

}  // namespace velon::executor
