#include "apps/velon-companion/command.h"
#include "apps/velon-companion/entry.h"
#include "base/version.h"

namespace velon::cli {

namespace {

Status runHelp(const Invocation& in) {
  in.out << kUsage;
  in.out.flush();
  return {};
}

Status runVersion(const Invocation& in) {
  in.out << kProgramVersion << "\n";
  in.out.flush();
  return {};
}

}  // namespace

std::vector<Command> commandTable() {
  return {
      {"help", runHelp},
      {"version", runVersion},
  };
}

}  // namespace velon::cli
