#pragma once
// The service log: one file that grows to 1 MiB, then moves aside as ".1" while older
// generations shift up to ".5"; at most six files exist. Lines from several threads never
// interleave, and a line is never split across two files. A line that cannot be written (a full
// disk) is dropped and counted, never thrown: the first line written again is preceded by a
// notice with the count, and a line cut short by the disk is ended before it.

#include <cstdint>
#include <cstddef>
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
  // Lines dropped so far because they could not be written.
  std::uint64_t droppedLines() const;

 private:
  explicit RotatingLog(std::string path) : path_(std::move(path)) {}
  Status openFile();
  // Moves the generations along and starts a new file; never fails. Runs under mu_.
  void rotate();
  // Writes all of bytes to the file, counting them; false when they could not all be written.
  bool writeCounted(std::string_view bytes);

  mutable std::mutex mu_;
  const std::string path_;
  LogFile file_;
  std::int64_t size_ = 0;  // bytes in the current file as counted here: no file query per line
  // A new file could not be opened after a rotation: the next lines try again to open one
  // (and only that: moving the generations along again would push the old ones out one by one).
  bool reopenPending_ = false;
  bool midLine_ = false;          // the file ends in a line the disk cut short
  std::uint64_t unreported_ = 0;  // dropped since the last line written
  std::uint64_t dropped_ = 0;
};

}  // namespace velon::service
