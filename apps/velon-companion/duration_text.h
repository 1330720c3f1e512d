#pragma once
// Durations in the short text form of log attributes: "250ms", "2s", "1m0s", "1h30m0s".

#include <chrono>
#include <string>

namespace velon::cli {

std::string durationText(std::chrono::nanoseconds d);

}  // namespace velon::cli
