#pragma once
// The systemd unit that runs the bridge as a service on Linux.

#include <string>
#include <string_view>

namespace velon::service {

// One word of a unit's command line: double-quoted with C-style escapes, with "%" and "$"
// doubled so that systemd expands neither specifiers nor variables inside a path.
std::string systemdArgument(std::string_view arg);

// The unit file: service-run of the executable for the directory, restarted five seconds
// after a failure, started at boot.
std::string unitFileText(std::string_view executable, std::string_view dir);

}  // namespace velon::service
