#include "service/rotating_log.h"

#include "base/logger.h"

namespace velon::service {

Result<std::unique_ptr<RotatingLog>> RotatingLog::open(std::string path) {
  std::unique_ptr<RotatingLog> log(new RotatingLog(std::move(path)));
  VELON_TRY(log->openFile());
  return log;
}

Status RotatingLog::openFile() {
  LogFile file = VELON_TRY(LogFile::openAppend(path_));
  std::int64_t size = VELON_TRY(file.size());
  file_ = std::move(file);
  size_ = size;
  return {};
}

Result<std::size_t> RotatingLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto dropped = [this](Error why) -> Result<std::size_t> {
    ++unreported_;
    ++dropped_;
    return fail(std::move(why));
  };
  if (reopenPending_) {
    if (!openFile()) return dropped(Error("write log file: no log file open"));
    reopenPending_ = false;
  } else if (size_ + static_cast<std::int64_t>(bytes.size()) > kMaxLogBytes) {
    rotate();
    if (reopenPending_) return dropped(Error("write log file: no log file open"));
  }
  if (midLine_) {
    if (!writeCounted("\n")) return dropped(Error("write log file: the disk takes nothing"));
    midLine_ = false;
  }
  if (unreported_ > 0) {
    if (!writeCounted(lostLinesNotice(unreported_))) return dropped(Error("write log file: the disk takes nothing"));
    unreported_ = 0;
  }
  auto before = size_;
  if (!writeCounted(bytes)) {
    midLine_ = size_ != before;
    return dropped(Error("write log file: the line was cut short or dropped"));
  }
  return bytes.size();
}

bool RotatingLog::writeCounted(std::string_view bytes) {
  auto written = file_.write(bytes);
  if (!written) return false;
  size_ += static_cast<std::int64_t>(*written);
  if (*written < bytes.size()) {
    midLine_ = true;
    return false;
  }
  return true;
}

std::uint64_t RotatingLog::droppedLines() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void RotatingLog::rotate() {
  file_.close();
  auto generation = [this](int n) { return path_ + "." + std::to_string(n); };
  // Missing generations are normal; a rename that fails leaves that file where it was.
  for (int n = kLogGenerations - 1; n >= 1; --n) (void)renameLogFile(generation(n), generation(n + 1));
  (void)renameLogFile(path_, generation(1));
  midLine_ = false;  // the cut line stays in the old file
  // Later lines are dropped and counted rather than the service stopped; the next one tries to
  // open a file again.
  if (!openFile()) reopenPending_ = true;
}

}  // namespace velon::service
