#include "service/command_line.h"

namespace velon::service {

namespace {

std::string escaped(std::string_view arg, bool enclose) {
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes are literal unless a double quote follows them.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // ... and the closing quote is one.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

}  // namespace

std::string quoteArgument(std::string_view arg) { return escaped(arg, true); }

std::string escapeArgument(std::string_view arg) {
  return escaped(arg, arg.empty() || arg.find_first_of(" \t") != std::string_view::npos);
}

std::string newServiceCommandLine(std::string_view executable, std::string_view dir) {
  return escapeArgument(executable) + " " + escapeArgument("--config-dir") + " " + escapeArgument(dir) + " " +
         escapeArgument("service-run");
}

std::string updatedServiceCommandLine(std::string_view executable, std::string_view dir) {
  return quoteArgument(executable) + " --config-dir " + quoteArgument(dir) + " service-run";
}

}  // namespace velon::service
