/*
 * Builds the command lines for elevated starts as plain text and checks their length before
 * anything runs. A script is turned into UTF-16LE and Base64, wrapped in PowerShell's arguments
 * and joined into one parameter string. Two separate limits apply, one for PowerShell's command
 * line and a much lower one for what the shell starts elevated. Nothing here starts a process or
 * touches a file.
 */
#include "elevated_commands.h"

#include <vector>

#include "base/base64url.h"
#include "base/file.h"

namespace velon::tray {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string joinWindowsPath(std::string dir, std::string_view name) {
  if (!dir.empty() && !isSeparator(dir.back())) dir += '\\';
  dir += name;
  return dir;
}

}  // namespace

std::string quoteArgument(std::string_view arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so a run is held back until the next character
    // is known. One backslash before a quote becomes three and then the quote; before any other
    // character the run stays as it is.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string setFeatureParameters(std::string_view feature, bool on) {
  std::string p = "config set ";
  // The feature goes in unquoted, so it must be a single word without spaces.
  p += feature;
  p += on ? " on" : " off";
  return p;
}

std::string startCompanionParameters(std::string_view account) {
  return "service install --user " + quoteArgument(account);
}

std::string encodedCommand(std::string_view script) {
  std::vector<std::uint8_t> bytes;
  for (wchar_t unit : widen(script)) {
    // widen gives UTF-16 units on Windows and code points elsewhere; PowerShell reads UTF-16.
    std::uint32_t c = static_cast<std::uint32_t>(unit);
    auto put = [&](std::uint32_t u) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    // Reached only where widen gives code points; surrogates that are already split are below
    // 0x10000 and pass through unchanged.
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  // The standard alphabet with padding, from the URL-safe one without.
  std::string text = base64UrlEncode(bytes);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer remainder keeps a length that is already a multiple of four from gaining four signs.
  // "A" is the bytes 41 00, encoded as QQA, and gets one.
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

std::vector<std::string> encodedScriptArguments(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encodedCommand(script)};
}

Result<std::string> elevatedScriptParameters(std::string_view powerShell, std::string_view script) {
  std::string parameters;
  // Joining with bare spaces works because no argument holds a space or a quote.
  for (const std::string& arg : encodedScriptArguments(script)) parameters += (parameters.empty() ? "" : " ") + arg;
  // The quoted program, a space, then the parameters; all ASCII, so bytes count as UTF-16 units.
  std::size_t length = widen(powerShell).size() + 3 + parameters.size();
  // Base64 of UTF-16 turns three ASCII characters of script into eight, so the limit is reached
  // sooner than the script's own length suggests.
  if (length > kMaxCommandLine) {
    return fail("the script is too long to give PowerShell on its command line (" + std::to_string(length) +
                " characters, at most " + std::to_string(kMaxCommandLine) + ")");
  }
  return parameters;
}

std::string configureWakeOnLanParameters(std::string_view progressPipe) {
  return "configure-wake-on-lan --progress-pipe " + std::string(progressPipe);
}

Status checkElevatedCommandLine(std::string_view file, std::string_view parameters) {
  // The quoted program, a space, then the parameters.
  std::size_t length = widen(file).size() + 3 + widen(parameters).size();
  // Here the limit itself is already refused, unlike kMaxCommandLine, which is the longest length
  // still allowed.
  if (length >= kMaxElevatedCommandLine) {
    return fail("the command line is too long for Windows to start elevated (" + std::to_string(length) +
                " characters, fewer than " + std::to_string(kMaxElevatedCommandLine) + " needed)");
  }
  return {};
}

std::string exitCodeMessage(std::string_view file, std::uint32_t code) {
  std::size_t slash = file.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return std::string(base) + " exited with " + std::to_string(code);
}

std::string companionExecutable(const std::optional<std::string>& ownExecutable, std::string_view programFiles) {
  if (ownExecutable) {
    std::size_t slash = ownExecutable->find_last_of("\\/");
    std::string dir = slash == std::string::npos ? std::string() : ownExecutable->substr(0, slash);
    // The directory was cut before its last separator, so joinWindowsPath puts one back.
    return joinWindowsPath(dir, kCompanionExe);
  }
  return joinWindowsPath(joinWindowsPath(std::string(programFiles), "Velon Companion"), kCompanionExe);
}

}  // namespace velon::tray
