#pragma once
// The options of `velon-relay run`, shared by `region`, `relay-list` and `service install`
// (which checks them and writes them into the unit).

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/server.h"

namespace velon::relay {

struct RunOptions {
  ServerOptions server;
  std::string portFile;     // written once listening (scripts and tests)
  std::string optionsFile;  // the options came from this file first (--options-file)
  std::string meshKeyFile;  // read by `run` only: the other commands need no secret
  bool verbose = false;
  bool plain = false;
};

// A relay serves TLS (--cert and --key) or, when told, plain TCP.
Status requireTransport(const RunOptions& options);

// Parses the run options; prints usage to `output` on -h or a bad option (kHelpRequested or
// the parse error then). Left-over words are an error.
Result<RunOptions> parseRunOptions(const std::vector<std::string>& args, std::ostream& output,
                                   const std::string& command);

}  // namespace velon::relay
