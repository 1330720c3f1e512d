#include "service/rotating_log.h"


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
  if (size_ + static_cast<std::int64_t>(bytes.size()) > kMaxLogBytes) rotate();
  auto written = file_.write(bytes);
  if (written) size_ += static_cast<std::int64_t>(*written);
  return written;
}

void RotatingLog::rotate() {
  file_.close();
  auto generation = [this](int n) { return path_ + "." + std::to_string(n); };
  // Missing generations are normal; a rename that fails leaves that file where it was.
  for (int n = kLogGenerations - 1; n >= 1; --n) (void)renameLogFile(generation(n), generation(n + 1));
  (void)renameLogFile(path_, generation(1));
  if (!openFile()) {
    // Later lines are lost rather than the service: size_ stays, so the next line tries again.
    file_ = LogFile::openNullDevice();
  }
}

}  // namespace velon::service
