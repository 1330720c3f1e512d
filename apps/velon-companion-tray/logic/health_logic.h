#pragma once
// The health view's data: the check table, row states and their symbols, the reading of the
// check script's output and of the configure script's progress reports.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "palette.h"

namespace velon::tray {

struct Check {
  std::string_view key;
  std::string_view label;
};

// Row order of the view; the keys are what both scripts write.
inline constexpr std::array<Check, 3> kChecks = {{
    {"FastStartup", "Fast Startup disabled"},
    {"IcmpFirewall", "ICMP firewall rule present"},
    {"WakeOnMagicPacket", "Wake on Magic Packet enabled"},
}};

// The row of a check key; nullopt for any other text.
std::optional<std::size_t> rowOfKey(std::string_view key);

enum class RowState : int { Idle = 0, Spinning = 1, OK = 2, Failed = 3, Undetermined = 4, NotApplicable = 5 };

// The symbol that leads a row's title; a spinning row shows the frame's symbol.
std::string_view rowSymbol(RowState state, unsigned frame);

// Symbol, two spaces, label.
std::string rowTitle(RowState state, unsigned frame, std::string_view label);

// What one row shows.
struct RowUpdate {
  std::size_t row = 0;
  RowState state = RowState::Idle;
  Color color = kNeutralGrey;
  std::string detail;
  bool operator==(const RowUpdate&) const = default;
};

struct CheckResult {
  std::string status;
  std::string detail;
  bool operator==(const CheckResult&) const = default;
};

// Lines "key=status|detail"; white space around a line is dropped, lines without "=" are
// skipped and a later line of a key replaces an earlier one.
std::map<std::string, CheckResult, std::less<>> parseResults(std::string_view text);

// One update per row of the check table for the results of a check run.
std::vector<RowUpdate> checkRows(const std::map<std::string, CheckResult, std::less<>>& results);

// The configure script's progress so far: the rows to change for steps not seen before (only a
// step's first line counts) and whether the end marker was reached. The text comes from outside
// the tray: a line longer than kMaxProgressLine or with anything but printable ASCII in it is
// skipped, as is a step that is not a row's key.
struct Progress {
  std::vector<RowUpdate> updates;
  bool done = false;
};
inline constexpr std::size_t kMaxProgressLine = 64;
Progress readProgressText(std::string_view text, std::set<std::string, std::less<>>& seen);

// The progress text as it arrives in pieces. At most kMaxProgressBytes are kept (the script
// writes a few dozen); the rest is dropped unread.
inline constexpr std::size_t kMaxProgressBytes = 4096;
class ProgressText {
 public:
  void append(std::string_view bytes);
  // The writer is gone: a last line without its line feed counts too.
  void end() { ended_ = true; }
  // The whole lines so far: up to the last line feed, or everything once the writer is gone. A
  // line cut in two by the pipe is never read as two.
  std::string_view lines() const;

 private:
  std::string text_;
  bool ended_ = false;
};

}  // namespace velon::tray
