#pragma once
// A command-line option parser in the style the system's users know: one or two leading
// dashes, "--x=v" or "--x v", booleans take no separate value but accept "--x=false", and
// parsing stops at the first argument without a dash or after "--". On -h/--help or any bad
// option it prints its complaint (not for help) and a listing of all options to its output
// and returns an error.

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velon {

extern const Sentinel kHelpRequested;  // "flag: help requested"

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output);

  void addString(std::string name, std::string* target, std::string usage);
  void addBool(std::string name, bool* target, std::string usage);
  void addInt(std::string name, std::int64_t* target, std::string usage);

  // The targets' values at the time of adding are the defaults shown in the listing.
  // Returns the arguments left after the options.
  Result<std::vector<std::string>> parse(std::span<const std::string> args);

  // "Usage of NAME:" and every option in name order with its type, description and default.
  void printUsage() const;

 private:
  struct Flag;
  std::string name_;
  std::ostream& output_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;
};

}  // namespace velon
