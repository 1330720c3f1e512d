#pragma once
// The soak programs, one per sub-command of bench_soak; each takes its options and returns the
// exit status (1 when a check failed).

#include <string>
#include <vector>

#include "base/flags.h"

namespace velon::soak {

// Parses the options; exits with 0 after --help and 2 on a bad option or argument.
void parseOrExit(FlagSet& flags, const std::vector<std::string>& args);

int commandsProgram(const std::vector<std::string>& args);
int relayRestartsProgram(const std::vector<std::string>& args);
int crashesProgram(const std::vector<std::string>& args);
int floodProgram(const std::vector<std::string>& args);
int compressedProgram(const std::vector<std::string>& args);
int recoveryProgram(const std::vector<std::string>& args);

}  // namespace velon::soak
