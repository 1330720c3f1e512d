#include "platform/process_age.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velon::platform {

namespace {

// Fields after the name: state (3), ppid (4), ..., starttime (22), counted from 1 as proc(5) does.
constexpr std::size_t kParentField = 4;
constexpr std::size_t kStartTimeField = 22;
constexpr std::size_t kFirstFieldAfterName = 3;

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessAge> parseProcStat(std::uint32_t pid, std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::optional<std::uint32_t> parent;
  std::optional<std::uint64_t> start;
  std::size_t field = kFirstFieldAfterName;
  while (!rest.empty() && field <= kStartTimeField) {
    std::size_t at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view value = rest.substr(0, end);
    if (field == kParentField) parent = number<std::uint32_t>(value);
    if (field == kStartTimeField) start = number<std::uint64_t>(value);
    rest.remove_prefix(end);
    ++field;
  }
  if (!parent || !start) return std::nullopt;
  return ProcessAge{pid, *parent, *start};
}

std::optional<std::size_t> oldestHolder(std::span<const ProcessAge> candidates) {
  if (candidates.empty()) return std::nullopt;
  auto parentAmong = [&](const ProcessAge& p) {
    return std::ranges::any_of(candidates, [&](const ProcessAge& other) { return other.pid == p.parent; });
  };
  auto key = [&](const ProcessAge& p) { return std::tuple(p.startTicks, parentAmong(p), p.pid); };
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (key(candidates[i]) < key(candidates[best])) best = i;
  }
  return best;
}

}  // namespace velon::platform
