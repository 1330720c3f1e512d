#include "elevated_commands.h"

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
  p += feature;
  p += on ? " on" : " off";
  return p;
}

std::string startCompanionParameters(std::string_view account) {
  return "service install --user " + quoteArgument(account);
}

std::string configureParameters(std::string_view scriptPath, std::string_view progressPath) {
  return "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File " + quoteArgument(scriptPath) + " " +
         quoteArgument(progressPath);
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
    return joinWindowsPath(dir, kCompanionExe);
  }
  return joinWindowsPath(joinWindowsPath(std::string(programFiles), "Velon Companion"), kCompanionExe);
}

}  // namespace velon::tray
