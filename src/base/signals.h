#pragma once
// Console and system signals cancel a context: Ctrl+C and Ctrl+Break (interrupt), console
// close, logoff and shutdown on Windows, SIGINT and SIGTERM on POSIX. The handling the process
// had before comes back when the object is destroyed.

#include <memory>

#include "base/context.h"

namespace velon {

class SignalCancellation {
 public:
  explicit SignalCancellation(Context ctx);
  ~SignalCancellation();
  SignalCancellation(const SignalCancellation&) = delete;
  SignalCancellation& operator=(const SignalCancellation&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Windows service receives a logoff event whenever any user signs off; under the service
// host that must not end the run, only the service manager does. No effect elsewhere.
void ignoreLogoffEvents(bool ignore);

}  // namespace velon
