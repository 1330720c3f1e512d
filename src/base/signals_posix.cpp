#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/os_handles.h"

namespace velon {

namespace {

// The handler may only do async-signal-safe work: it writes the signal number to a pipe that
// a watcher thread reads.
std::atomic<int> gWakeFd{-1};
// Handlers between reading gWakeFd and finishing their write: the pipe stays open until none is.
std::atomic<int> gHandlersRunning{0};

void onSignal(int signo) {
  ++gHandlersRunning;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    char b = static_cast<char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  --gHandlersRunning;
}

}  // namespace

struct SignalCancellation::Impl {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  std::thread watcher;
  struct sigaction previousInt{};
  struct sigaction previousTerm{};
};

SignalCancellation::SignalCancellation(Context ctx) : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without the pipe, signals keep their default action
  impl_->readEnd.reset(fds[0]);
  impl_->writeEnd.reset(fds[1]);
  gWakeFd.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->previousInt);
  ::sigaction(SIGTERM, &sa, &impl_->previousTerm);
  impl_->watcher = std::thread([fd = fds[0], ctx] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0 is the stop byte written by the destructor
      ctx.cancel();
    }
  });
}

SignalCancellation::~SignalCancellation() {
  if (!impl_->writeEnd) return;  // never installed
  // Back to what the process had before (an inherited "ignore" stays ignored).
  ::sigaction(SIGINT, &impl_->previousInt, nullptr);
  ::sigaction(SIGTERM, &impl_->previousTerm, nullptr);
  gWakeFd.store(-1);
  while (gHandlersRunning.load() != 0) std::this_thread::yield();
  if (impl_->watcher.joinable()) {
    char stop = 0;
    [[maybe_unused]] auto n = ::write(impl_->writeEnd.get(), &stop, 1);
    impl_->watcher.join();
  }
}

}  // namespace velon

namespace velon {

void ignoreLogoffEvents(bool) {}

}  // namespace velon
