#pragma once
// The service host: runs the bridge under the Windows service manager when it started this
// process, or directly in a console; and chooses where the log lines go.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "service/handler.h"

namespace velon::service {

// Whether the Windows service manager started this process. Always false elsewhere: on Linux
// systemd runs service-run like a console program and collects its standard output.
Result<bool> isService();

// Under the service manager: registers as kServiceName, reports the states of Handler and
// returns the dispatcher's error once the service has stopped (ctx is not used then).
// Otherwise: run(ctx). A failure to tell the two apart is returned and nothing runs.
Status Run(const Context& ctx, RunFunc run);

// Under the service manager: velon-companion.log in dir as a RotatingLog (an open failure is
// returned). Otherwise: standard output.
Result<Logger::Sink> LogOutput(const std::string& dir);

// Standard output, one whole line per write.
Logger::Sink standardOutput();

}  // namespace velon::service
