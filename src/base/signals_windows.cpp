#include "base/signals.h"

#include <windows.h>

#include <mutex>

#include "base/os_handles.h"

namespace velon {

namespace {

std::mutex gMutex;
Context* gContext = nullptr;

// Set while no program is running under the handler. It lives for the whole process because a
// handler thread may still be waiting on it when the program returns.
HANDLE finishedEvent() {
  static UniqueHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  return event.get();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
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

}  // namespace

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
