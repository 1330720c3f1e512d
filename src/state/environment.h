#pragma once
// Environment variables as the operating system holds them. On Windows the C runtime keeps its
// own copy of the environment and drops variables set to an empty value, so the Win32 block is
// read directly there: a variable that is defined but empty must still count as defined.

#include <optional>
#include <string>
#include <string_view>

namespace velon::state {

// The value of the variable, or nullopt when it is not defined at all.
std::optional<std::string> lookupEnv(std::string_view name);

// The value when defined and not empty.
inline std::optional<std::string> nonEmptyEnv(std::string_view name) {
  auto value = lookupEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace velon::state
