/*
 * Turns script output into what the rows of the health view show. A check run goes through
 * parseResults into a map and then through checkRows, which gives every row an update. A configure
 * run arrives in pieces: ProgressText gathers them and hands out whole lines, and readProgressText
 * turns these into row changes. As lines() starts from the beginning each time, the caller has to
 * pass the same seen set throughout one run, or old steps would be reported again.
 */
#include "health_logic.h"

#include <algorithm>

namespace velon::tray {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Calls f(before, after) for each trimmed line that holds "=", split at its first "=";
// stops when f returns false.
template <typename F>
void forEachAssignment(std::string_view text, F&& f) {
  while (true) {
    std::size_t newline = text.find('\n');
    // Without a line feed the count is npos, so the last line is taken whole.
    std::string_view line = trimSpace(text.substr(0, newline));
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && !f(line.substr(0, eq), line.substr(eq + 1))) return;
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

bool printableAscii(std::string_view text) {
  for (char c : text) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, as values above
    // 0x7E where it is not.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> rowOfKey(std::string_view key) {
  for (std::size_t i = 0; i < kChecks.size(); ++i) {
    if (kChecks[i].key == key) return i;
  }
  return std::nullopt;
}

std::string_view rowSymbol(RowState state, unsigned frame) {
  static constexpr std::array<std::string_view, 4> kSpinner = {"\u25D0", "\u25D3", "\u25D1", "\u25D2"};
  switch (state) {
    case RowState::Spinning:
      // The caller may count frames without end: frame 5 shows symbol 1.
      return kSpinner[frame % kSpinner.size()];
    case RowState::OK:
      return "\u2713";
    case RowState::Failed:
      return "\u2717";
    case RowState::Undetermined:
      return "?";
    case RowState::NotApplicable:
      return "\u2014";
    default:
      return "\u25CB";
  }
}

std::string rowTitle(RowState state, unsigned frame, std::string_view label) {
  std::string title(rowSymbol(state, frame));
  title += "  ";
  title += label;
  return title;
}

std::map<std::string, CheckResult, std::less<>> parseResults(std::string_view text) {
  std::map<std::string, CheckResult, std::less<>> results;
  forEachAssignment(text, [&](std::string_view key, std::string_view rest) {
    std::size_t bar = rest.find('|');
    CheckResult r;
    // Without a bar the whole rest is the status and the detail stays empty.
    r.status = rest.substr(0, bar);
    if (bar != std::string_view::npos) r.detail = rest.substr(bar + 1);
    results.insert_or_assign(std::string(key), std::move(r));
    return true;
  });
  return results;
}

std::vector<RowUpdate> checkRows(const std::map<std::string, CheckResult, std::less<>>& results) {
  std::vector<RowUpdate> rows;
  // Goes by the table, not the map, so the order is fixed and results with unknown keys are
  // ignored.
  for (std::size_t i = 0; i < kChecks.size(); ++i) {
    auto it = results.find(kChecks[i].key);
    if (it == results.end()) {
      rows.push_back({i, RowState::Undetermined, kWarningAmber, "No result returned"});
    } else if (it->second.status == "ok") {
      rows.push_back({i, RowState::OK, kSuccessGreen, it->second.detail});
    } else if (it->second.status == "fail") {
      rows.push_back({i, RowState::Failed, kFailureRed, it->second.detail});
    } else {
      rows.push_back({i, RowState::Undetermined, kWarningAmber, it->second.detail});
    }
  }
  return rows;
}

Progress readProgressText(std::string_view text, std::set<std::string, std::less<>>& seen) {
  Progress progress;
  forEachAssignment(text, [&](std::string_view step, std::string_view status) {
    // The 1 stands for the "=". After "FastStartup", 11 characters, a status of 52 just fits into
    // 64. A line skipped here does not mark its step as seen, so a later good line still counts.
    if (step.size() + 1 + status.size() > kMaxProgressLine || !printableAscii(step) || !printableAscii(status)) {
      return true;
    }
    // Any status ends the run; lines after the marker are not read.
    if (step == "DONE") {
      progress.done = true;
      return false;
    }
    if (!seen.emplace(step).second) return true;
    if (auto row = rowOfKey(step)) {
      if (status == "na") {
        progress.updates.push_back({*row, RowState::NotApplicable, kNeutralGrey, "Not applicable on this device"});
      } else if (status == "ok") {
        progress.updates.push_back({*row, RowState::OK, kSuccessGreen, "Configured successfully"});
      } else {
        progress.updates.push_back({*row, RowState::Failed, kFailureRed, "Configuration failed"});
      }
    }
    return true;
  });
  return progress;
}

void ProgressText::append(std::string_view bytes) {
  // The inner min keeps the subtraction from wrapping. With 4090 bytes held, a piece of 10 adds
  // its first 6.
  text_.append(bytes.substr(0, kMaxProgressBytes - std::min(kMaxProgressBytes, text_.size())));
}

std::string_view ProgressText::lines() const {
  if (ended_) return text_;
  // The view points into text_, so it must be used up before the next append.
  std::size_t last = text_.rfind('\n');
  return last == std::string::npos ? std::string_view() : std::string_view(text_).substr(0, last + 1);
}

}  // namespace velon::tray
