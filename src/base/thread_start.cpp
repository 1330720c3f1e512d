#include "base/thread_start.h"

#include <new>
#include <system_error>

namespace velon {

std::thread systemThread(std::function<void()> body) { return std::thread(std::move(body)); }

Result<std::thread> tryStartThread(const ThreadStarter& start, std::function<void()> body) {
  try {
    return start ? start(std::move(body)) : systemThread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(Error::fromErrno(e.code().value(), "start thread"));
  } catch (const std::bad_alloc&) {
    return fail("start thread: out of memory");
  }
}

Result<std::thread> tryStartThread(std::function<void()> body) { return tryStartThread(ThreadStarter{}, std::move(body)); }

Status tryStartDetached(std::function<void()> body) {
  std::thread thread = VELON_TRY(tryStartThread(std::move(body)));
  thread.detach();
  return {};
}

}  // namespace velon
