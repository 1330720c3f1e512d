#pragma once
// The systemd unit `velon-relay service install` writes: the relay runs as a user of its own,
// with no capability at all unless its port is below 1024, and then only the one to bind it.

#include <string>
#include <vector>

namespace velon::relay {

inline constexpr const char* kServiceName = "velon-relay";
inline constexpr const char* kServiceUser = "velon-relay";
inline constexpr const char* kDefaultUnitFile = "/etc/systemd/system/velon-relay.service";

struct UnitOptions {
  std::string program;            // absolute path of velon-relay
  std::vector<std::string> args;  // the run command's arguments
  int port = 443;                 // the port it listens on
};

std::string unitText(const UnitOptions& options);

// One word of an ExecStart line, quoted as systemd reads it ("%" and "$" doubled).
std::string quoteUnitWord(const std::string& word);

}  // namespace velon::relay
