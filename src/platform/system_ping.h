#pragma once
// The system ping program's command line for one echo request with a 10-second wait.

#include <string>
#include <vector>

namespace velon::platform {

struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};

ProgramCall systemPingCall(const std::string& address);

}  // namespace velon::platform
