#pragma once
// The commands of velon-phone, each given the parsed command line.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "phone/cli.h"
#include "phone/command_builder.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::phone {

struct Invocation {
  const Environment& env;
  Context ctx;  // bounded by --timeout
  std::ostream& out;
  std::ostream& err;
  std::string dir;
  bool debug = false;
  std::string phoneName;
  std::chrono::seconds validity{};
  std::optional<tunnelnet::derp::Region> relay;
  CommandFields fields;

  Time now() const;
};

// Each returns the exit status; errors are written to err as "Error: ..." lines.
int runKey(const Invocation& in);
int runPair(const Invocation& in, const std::string& uriText);
int runTunnelCommand(const Invocation& in, const ActionRule& action);

// "Error: TEXT" on err; returns kExitError.
int reportError(const Invocation& in, const Error& err, int status = kExitError);

}  // namespace velon::phone
