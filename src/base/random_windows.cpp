#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "base/random.h"

namespace velon {

// The system's generator, not libgcrypt's: before its first bytes libgcrypt gathers entropy from
// the whole machine (every process's handles, the disks' counters, the registry's performance
// data), which is slow, prints a note about "diskperf" on standard error, and under Wine is a
// request that now and then crashes the Wine server of a busy machine.
Status fillRandom(std::span<std::uint8_t> out) {
  constexpr std::size_t kMostAtOnce = 1u << 30;
  for (std::size_t done = 0; done < out.size();) {
    ULONG chunk = static_cast<ULONG>(std::min(out.size() - done, kMostAtOnce));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return fail(std::string("read the system's random generator: status ") + code);
    }
    done += chunk;
  }
  return {};
}

}  // namespace velon
