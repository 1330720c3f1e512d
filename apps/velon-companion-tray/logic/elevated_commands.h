#pragma once
// The command lines the tray gives to programs it starts elevated, and the paths they use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What the shell starts elevated: ShellExecuteEx has long refused command lines of about 2,048
// characters and more, far below what CreateProcess takes.
inline constexpr std::size_t kMaxElevatedCommandLine = 2048;

// PowerShell's -EncodedCommand text of a script: its UTF-16LE bytes in Base64.
std::string encodedCommand(std::string_view script);

// PowerShell's arguments that run the script given inline as -EncodedCommand, so that no file
// another program of the user could rewrite stands between the elevation prompt and the run.
std::vector<std::string> encodedScriptArguments(std::string_view script);
// The same as one parameter text. Fails when the command line of powerShell with them would be
// longer than CreateProcess allows: velon-companion, once elevated, starts it that way.
Result<std::string> elevatedScriptParameters(std::string_view powerShell, std::string_view script);

// "configure-wake-on-lan --progress-pipe NAME": Auto Configure, as velon-companion.exe runs it
// elevated; the script travels inside that program, not on the shell's command line.
std::string configureWakeOnLanParameters(std::string_view progressPipe);

// Fails when the shell would refuse to start file elevated with the parameters.
Status checkElevatedCommandLine(std::string_view file, std::string_view parameters);

// "NAME exited with CODE" with the file's last path element and the code as unsigned.
std::string exitCodeMessage(std::string_view file, std::uint32_t code);

// velon-companion.exe beside the tray's own executable; without one, under Program Files.
std::string companionExecutable(const std::optional<std::string>& ownExecutable, std::string_view programFiles);

inline constexpr std::string_view kCompanionExe = "velon-companion.exe";

}  // namespace velon::tray
