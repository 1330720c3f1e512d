// Writes the systemd unit of the Debian package (a build step; not installed): the same unit
// as `service install` writes, running the packaged program with the options file.
#include <iostream>

#include "core/service_unit.h"

int main() {
  using namespace velon::relay;
  UnitOptions unit;
  unit.program = "/usr/bin/velon-relay";
  unit.args = {"--options-file", "/etc/velon-relay/options"};
  unit.port = std::nullopt;  // the options file names it
  std::cout << unitText(unit);
  return std::cout ? 0 : 1;
}
