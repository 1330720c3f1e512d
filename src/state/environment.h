#pragma once
// Environment variables as the operating system holds them (base/env reads the Win32 block on
// Windows, where a variable that is defined but empty must still count as defined).

#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace velon::state {

// The value of the variable, or nullopt when it is not defined at all.
inline std::optional<std::string> lookupEnv(std::string_view name) { return getEnv(name); }

// The value when defined and not empty.
inline std::optional<std::string> nonEmptyEnv(std::string_view name) {
  auto value = lookupEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace velon::state
