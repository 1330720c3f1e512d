#pragma once
// Runs a system program to its end, with an optional deadline after which it is killed (with
// anything it started), collecting standard output and standard error together, or standard
// output alone.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velon::platform {

struct ProcessResult {
  int exitCode = 0;        // meaningful when the program ran to its end
  bool timedOut = false;   // killed at the deadline
  std::string output;      // standard output and standard error, interleaved as written
};

// What output collects. With OutputOnly, standard error goes nowhere: a program's diagnostics
// can then never pass for its answer.
enum class Collect { OutputAndError, OutputOnly };

// The program is looked up in the directories of the executable search path (PATH), never in
// the current directory. On Windows it runs without a console window. Fails when the program
// cannot be found or started.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                                 Collect collect = Collect::OutputAndError);

// "exit status N", the usual text for a program that ended with a non-zero status.
Error exitStatusError(int exitCode);

}  // namespace velon::platform
