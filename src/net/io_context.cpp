#include "base/thread_start.h"
#include "net/asio.h"

namespace velon::net {

boost::asio::io_context& ioContext() {
  struct Runner {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    Runner() {
      startDetached([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // Completion handlers of this component do not throw; keep serving if one did.
          }
        }
      });
    }
  };
  // Never destroyed: handlers may still be queued while the process exits.
  static Runner* runner = new Runner();
  return runner->io;
}

}  // namespace velon::net
