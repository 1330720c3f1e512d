#include "base/wake_clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace velon {

std::chrono::nanoseconds wakeClockNow() {
#ifdef _WIN32
  // Counts sleep and hibernation too; its 10 to 16 ms steps are fine for telling a stop apart.
  return std::chrono::milliseconds(::GetTickCount64());
#else
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#endif
}

}  // namespace velon
