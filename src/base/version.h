#pragma once

namespace velon {

// The program version: printed by `version`, logged at start, reported to phones and used by
// the updater.
inline constexpr const char* kProgramVersion = "2.0.2";

}  // namespace velon
