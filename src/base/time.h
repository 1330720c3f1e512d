#pragma once
// Wall-clock times with nanoseconds and their RFC 3339 texts.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time means "not set"; it is written as 0001-01-01T00:00:00Z and read back as zero.
inline constexpr Time kZeroTime{};
inline bool isZero(Time t) { return t == kZeroTime; }

Time now();

// UTC with "Z", fraction of up to nine digits with trailing zeros dropped (none when zero).
std::string formatRfc3339(Time t);

// Accepts "Z" or a numeric offset, with or without a fraction of 1 to 9 digits. Rejects
// anything else (the error text names the bad input).
Result<Time> parseRfc3339(std::string_view text);

}  // namespace velon
