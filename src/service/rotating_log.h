#pragma once
// The service log: one file that grows to 1 MiB, then moves aside as ".1" while older
// generations shift up to ".5"; at most six files exist. Lines from several threads never
// interleave, and a line is never split across two files.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/log_file.h"

namespace velon::service {

inline constexpr std::int64_t kMaxLogBytes = 1 << 20;
inline constexpr int kLogGenerations = 5;

class RotatingLog {
 public:
  // Opens (or creates) the file at path and continues it from its current size.
  static Result<std::unique_ptr<RotatingLog>> open(std::string path);

  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Rotates first when the bytes would take the file past kMaxLogBytes, then writes them whole.
  Result<std::size_t> Write(std::string_view bytes);

 private:
  explicit RotatingLog(std::string path) : path_(std::move(path)) {}
  Status openFile();
  // Moves the generations along and starts a new file; never fails. Runs under mu_.
  void rotate();

  std::mutex mu_;
  const std::string path_;
  LogFile file_;
  std::int64_t size_ = 0;  // bytes in the current file as counted here: no file query per line
};

}  // namespace velon::service
