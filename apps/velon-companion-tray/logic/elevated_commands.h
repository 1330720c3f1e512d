#pragma once
// The command lines the tray gives to programs it starts elevated, and the paths they use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velon::tray {

// One argument in double quotes as the C runtime's splitter reads it back: quotes inside and
// the backslashes before them (or before the closing quote) are escaped.
std::string quoteArgument(std::string_view arg);

// "config set FEATURE on|off"
std::string setFeatureParameters(std::string_view feature, bool on);

// "service install --user "DOMAIN\user""
std::string startCompanionParameters(std::string_view account);

// PowerShell's arguments for the elevated configure script with its progress file.
std::string configureParameters(std::string_view scriptPath, std::string_view progressPath);

// The progress file of a configure script.
inline std::string progressPathFor(std::string_view scriptPath) { return std::string(scriptPath) + ".progress"; }

// "NAME exited with CODE" with the file's last path element and the code as unsigned.
std::string exitCodeMessage(std::string_view file, std::uint32_t code);

// velon-companion.exe beside the tray's own executable; without one, under Program Files.
std::string companionExecutable(const std::optional<std::string>& ownExecutable, std::string_view programFiles);

inline constexpr std::string_view kCompanionExe = "velon-companion.exe";

}  // namespace velon::tray
