#pragma once
// Which of several processes that share one socket to name as its holder. A socket passes to
// every child started while it was open, and process numbers wrap, so neither the order of
// /proc nor the lowest number finds the program that made it: the oldest process does, and on
// a tie within the clock's tick a parent goes before its child.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velon::platform {

struct ProcessAge {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t startTicks = 0;  // since boot, in the kernel's clock ticks
};

// The parent and start time from the text of /proc/PID/stat; nullopt when it does not read as
// one. The program's name in it may hold spaces and parentheses.
std::optional<ProcessAge> parseProcStat(std::uint32_t pid, std::string_view stat);

// The index of the process to name: the oldest; among those started in the same tick, one whose
// parent is not among them; then the lowest number. Empty candidates: nullopt.
std::optional<std::size_t> oldestHolder(std::span<const ProcessAge> candidates);

}  // namespace velon::platform
