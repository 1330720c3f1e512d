#pragma once
// The program's entry: options, commands and exit statuses. Tests drive it in-process through
// run() with an injected environment.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "tunnelnet/endpoint/endpoint.h"

namespace velon::phone {

enum ExitStatus : int {
  kExitOk = 0,
  kExitError = 1,    // could not do it: bad URI, unreachable bridge, timeout, not paired ...
  kExitUsage = 2,    // bad command line
  kExitRefused = 3,  // the bridge answered and said no
};

// The whole run of one command is bounded by this unless --timeout says otherwise.
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// What the process gives a run; tests replace parts of it.
struct Environment {
  Context ctx = Context::background();  // main cancels it on Ctrl+C
  std::function<Time()> clock;          // now() when empty
  // Tests shorten the tunnel's timers or meet a plain-TCP relay.
  std::function<void(tunnelnet::EndpointOptions&)> tuneTunnel;
};

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env = {});

}  // namespace velon::phone
