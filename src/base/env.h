#pragma once
// Environment variables as UTF-8 on every platform.

#include <optional>
#include <string>
#include <string_view>

namespace velon {

// nullopt when the variable is not defined at all; an empty text when defined but empty.
std::optional<std::string> getEnv(std::string_view name);
void setEnv(std::string_view name, std::string_view value);
void unsetEnv(std::string_view name);

}  // namespace velon
