/*
 * Quotes the program and each argument on its own and joins them with single spaces; a non-empty
 * argument without blanks or quotes stays as it is.
 */
#include "platform/windows/command_line.h"

namespace velon::platform {

std::wstring quoteWindowsArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes three: two for itself, one to escape the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring windowsCommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = quoteWindowsArgument(program);
  for (const std::wstring& a : args) {
    line += L' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace velon::platform
