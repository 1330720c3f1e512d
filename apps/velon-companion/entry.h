#pragma once
// The console program's entry: global options, the logger, cancellation by signals and the
// dispatch to a command of the table.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velon-companion/command.h"
#include "apps/velon-companion/options.h"
#include "base/error.h"

namespace velon::cli {

extern const std::string_view kUsage;

struct ParsedArguments {
  options opts;
  std::string command;
  std::vector<std::string> rest;
};

// Reads the environment defaults, then the global options in front of the command. Bad
// options make the parser write its complaint and listing to `diagnostics`.
Result<ParsedArguments> parseArguments(const std::vector<std::string>& args, std::ostream& diagnostics);

// The variable's value as a decimal integer; 0 when unset, empty or not a number.
std::int64_t envInt(std::string_view name);

// The whole entry sequence; the commands write to `out`.
Status run(const std::vector<std::string>& args, const std::vector<Command>& table, std::ostream& out,
           std::ostream& diagnostics);

}  // namespace velon::cli
