#pragma once
// Building a Windows command line that the C runtime's argument splitter reads back as the
// same arguments.

#include <string>
#include <string_view>
#include <vector>

namespace velon::platform {

std::wstring quoteWindowsArgument(std::wstring_view arg);
std::wstring windowsCommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace velon::platform
