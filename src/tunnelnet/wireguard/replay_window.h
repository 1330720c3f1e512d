#pragma once
// The receive counters of one session already seen, as a sliding bitmap (RFC 6479): counters
// more than kWindow below the greatest accepted one are refused, as are repeats. Messages may
// arrive out of order within the window.

#include <array>
#include <cstdint>

namespace velon::tunnelnet::wireguard {

class ReplayWindow {
 public:
  static constexpr std::size_t kBlocks = 64;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;  // 4032 counters

  // True when counter is new and inside the window (nothing is recorded).
  bool fresh(std::uint64_t counter) const;
  // Records counter; false (and nothing recorded) when it is not fresh.
  bool accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kBlocks> blocks_{};
  std::uint64_t greatest_ = 0;
};

}  // namespace velon::tunnelnet::wireguard
