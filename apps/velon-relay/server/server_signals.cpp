#include "server/server_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velon::relay {

namespace {

// The kernel's signal set, one bit per signal: what rt_sigprocmask takes (glibc's sigset_t is
// larger than the kernel accepts).
using KernelSignalSet = unsigned long;

constexpr KernelSignalSet bit(int signal) { return KernelSignalSet{1} << (signal - 1); }

constexpr KernelSignalSet kServerSignals = bit(SIGHUP) | bit(SIGTERM) | bit(SIGINT);

void change(int how) noexcept {
  KernelSignalSet set = kServerSignals;
  ::syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof set);
}

}  // namespace

void blockServerSignals() noexcept { change(SIG_BLOCK); }

void unblockServerSignals() noexcept { change(SIG_UNBLOCK); }

}  // namespace velon::relay
