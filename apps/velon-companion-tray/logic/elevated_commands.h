#pragma once
// The command lines the tray gives to programs it starts elevated, and the paths they use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::tray {

// One argument in double quotes as the C runtime's splitter reads it back: quotes inside and
// the backslashes before them (or before the closing quote) are escaped.
std::string quoteArgument(std::string_view arg);

// "config set FEATURE on|off"
std::string setFeatureParameters(std::string_view feature, bool on);

// "service install --user "DOMAIN\user""
std::string startCompanionParameters(std::string_view account);

// The longest command line Windows starts a program with (CreateProcess, and so the elevated
// start of ShellExecuteEx), in UTF-16 units without the final zero.
inline constexpr std::size_t kMaxCommandLine = 32767 - 1;

// PowerShell's -EncodedCommand text of a script: its UTF-16LE bytes in Base64.
std::string encodedCommand(std::string_view script);

// PowerShell's parameters that run the script given inline as -EncodedCommand, so that no file
// another program of the user could rewrite stands between the elevation prompt and the run.
// Fails when the command line of powerShell with them would be longer than Windows allows.
Result<std::string> elevatedScriptParameters(std::string_view powerShell, std::string_view script);

// "NAME exited with CODE" with the file's last path element and the code as unsigned.
std::string exitCodeMessage(std::string_view file, std::uint32_t code);

// velon-companion.exe beside the tray's own executable; without one, under Program Files.
std::string companionExecutable(const std::optional<std::string>& ownExecutable, std::string_view programFiles);

inline constexpr std::string_view kCompanionExe = "velon-companion.exe";

}  // namespace velon::tray
