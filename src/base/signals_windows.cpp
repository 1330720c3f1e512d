#include "base/signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/os_handles.h"
#include "base/signals_windows.h"

namespace velon {

namespace {

std::mutex gMutex;
Context* gContext = nullptr;
std::atomic<bool> gIgnoreLogoff{false};

// Set while no program is running under the handler. It lives for the whole process because a
// handler thread may still be waiting on it when the program returns.
HANDLE finishedEvent() {
  static UniqueHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  return event.get();
}

}  // namespace

BOOL WINAPI onConsoleEvent(DWORD event) {
  // Handled, so that the default handler does not end the process either.
  if (event == CTRL_LOGOFF_EVENT && gIgnoreLogoff.load()) return TRUE;
  {
    std::lock_guard lock(gMutex);
    if (gContext == nullptr) return FALSE;
    gContext->cancel();
  }
  // For close, logoff and shutdown the system ends the process as soon as this returns: give
  // the program the few seconds it has to finish cleanly.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(finishedEvent(), 4500);
  }
  return TRUE;
}

void ignoreLogoffEvents(bool ignore) { gIgnoreLogoff.store(ignore); }

struct SignalCancellation::Impl {
  Context ctx;
};

SignalCancellation::SignalCancellation(Context ctx) : impl_(std::make_unique<Impl>(Impl{ctx})) {
  ResetEvent(finishedEvent());
  {
    std::lock_guard lock(gMutex);
    gContext = &impl_->ctx;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalCancellation::~SignalCancellation() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(gMutex);
    gContext = nullptr;
  }
  SetEvent(finishedEvent());
}

}  // namespace velon
