#pragma once
// The command line the service manager starts the service with, escaped by the rules the
// Windows C runtime reads arguments back with.

#include <string>
#include <string_view>

namespace velon::service {

// Enclosed in double quotes when it holds a space or a tab or is empty; a double quote, and
// the backslashes right before it, are escaped with backslashes, and so are backslashes
// before the closing quote.
std::string escapeArgument(std::string_view arg);

// Always enclosed in double quotes, escaped as above.
std::string quoteArgument(std::string_view arg);

// The binary path of a new service: the executable, "--config-dir", the directory and
// "service-run", each escaped.
std::string newServiceCommandLine(std::string_view executable, std::string_view dir);

// The binary path written into an existing service: the executable and the directory always
// quoted ("\"%s\" --config-dir \"%s\" service-run").
std::string updatedServiceCommandLine(std::string_view executable, std::string_view dir);

}  // namespace velon::service
