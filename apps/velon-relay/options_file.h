#pragma once
// The run options kept in a file (the Debian package's /etc/velon-relay/options): one option a
// line as on the command line ("--hostname relay.example.com", "--plain"), "#" comments and
// blank lines. A value is the rest of its line, spaces included; nothing is quoted.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon::relay {

inline constexpr const char* kOptionsFileFlag = "options-file";

// The file's options as command-line words ("--name=value" or "--name").
Result<std::vector<std::string>> parseOptionsText(std::string_view text, const std::string& fileName);

// A leading "--options-file FILE" (or "--options-file=FILE") replaced by the file's options, so
// that the options after it on the command line win. Arguments without one come back as they
// are; `file` is set to the file read, or cleared.
Result<std::vector<std::string>> expandOptionsFile(const std::vector<std::string>& args, std::string& file);

}  // namespace velon::relay
