/*
 * Starts joinable and detached threads, each in a form that throws and one that returns the
 * failure as an error. The try forms run their start inside refusalAsError; detached threads go to
 * pthreads directly, with the body handed over on the heap.
 */
#include "base/thread_start.h"

#include <pthread.h>

#include <memory>
#include <new>
#include <type_traits>
#include <system_error>

namespace velon {

std::thread systemThread(std::function<void()> body) { return std::thread(std::move(body)); }

namespace {

// Runs start, a thread start that returns a Result, and turns its refusal into an error.
template <typename Start>
std::invoke_result_t<Start> refusalAsError(Start start) {
  // Other exception types from a starter pass through to the caller.
  try {
    return start();
  } catch (const std::system_error& e) {
    return fail(Error::fromErrno(e.code().value(), "start thread"));
  } catch (const std::bad_alloc&) {
    return fail("start thread: out of memory");
  }
}

}  // namespace

Result<std::thread> tryStartThread(const ThreadStarter& start, std::function<void()> body) {
  return refusalAsError([&]() -> Result<std::thread> { return start ? start(std::move(body)) : systemThread(std::move(body)); });
}

Result<std::thread> tryStartThread(std::function<void()> body) { return tryStartThread(ThreadStarter{}, std::move(body)); }

namespace {

// An exception leaving the body ends the process, as it does on a std::thread.
void runBody(std::function<void()>& body) noexcept { body(); }

void* runDetachedBody(void* raw) {
  // Takes over the pointer that startDetached gives up, so the body and its captures are freed on
  // this thread after the run.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  runBody(*body);
  return nullptr;
}

struct DetachedAttributes {
  pthread_attr_t attributes;
  DetachedAttributes() {
    // pthread calls return the error number rather than set errno. A throw here skips the
    // destructor, so uninitialised attributes are not destroyed.
    if (int rc = pthread_attr_init(&attributes)) throw std::system_error(rc, std::generic_category(), "start thread");
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  ~DetachedAttributes() { pthread_attr_destroy(&attributes); }
  DetachedAttributes(const DetachedAttributes&) = delete;
  DetachedAttributes& operator=(const DetachedAttributes&) = delete;
};

}  // namespace

void startDetached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  DetachedAttributes detached;
  pthread_t thread;
  // On failure owned still holds the body, and the throw frees it unrun.
  if (int rc = pthread_create(&thread, &detached.attributes, runDetachedBody, owned.get())) {
    throw std::system_error(rc, std::generic_category(), "start thread");
  }
  // The thread may have deleted the body already, so the pointer is given up without being
  // dereferenced.
  owned.release();  // the thread owns it now
}

Status tryStartDetached(std::function<void()> body) {
  return refusalAsError([&]() -> Status {
    startDetached(std::move(body));
    return {};
  });
}

}  // namespace velon
