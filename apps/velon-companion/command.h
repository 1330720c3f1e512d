#pragma once
// One command of the program and what the entry hands it.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velon-companion/options.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace velon::cli {

struct Invocation {
  Context ctx;
  Logger logger;
  options opts;
  std::vector<std::string> args;  // the arguments after the command name
  std::ostream& out;              // standard output
};

enum class LogOutput { Stdout, ChosenByCommand };

struct Command {
  std::string_view name;
  std::function<Status(const Invocation&)> run;
  // `service-run` chooses its own log output; every other command logs to standard output.
  LogOutput logOutput = LogOutput::Stdout;
  std::function<Result<Logger::Sink>(const options&)> chooseLogOutput = nullptr;
};

// The program's command table.
std::vector<Command> commandTable();

}  // namespace velon::cli
