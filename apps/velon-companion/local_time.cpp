/*
 * Splits a time into calendar fields of the local zone, or of UTC when that conversion fails, and
 * formats them with zero-padded numbers.
 */
#include "apps/velon-companion/local_time.h"

#include <cstdio>
#include <ctime>

namespace velon::cli {

namespace {

std::tm localParts(Time t) {
  std::time_t seconds = static_cast<std::time_t>(t.unixSeconds());
  std::tm local{};
#ifdef _WIN32
  // Failure is a nonzero code here and a null pointer in the POSIX call below.
  if (localtime_s(&local, &seconds) != 0) gmtime_s(&local, &seconds);
#else
  if (localtime_r(&seconds, &local) == nullptr) gmtime_r(&seconds, &local);
#endif
  return local;
}

}  // namespace

std::string localClockText(Time t) {
  std::tm local = localParts(t);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

std::string localDateTimeText(Time t) {
  std::tm local = localParts(t);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

}  // namespace velon::cli
