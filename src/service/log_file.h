#pragma once
// The open file under the service log: appended to, never buffered, closed only by rotation.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os_handles.h"

namespace velon::service {

class LogFile {
 public:
  LogFile() = default;

  // Opens path for appending, creating it (permission bits 640) when absent.
  static Result<LogFile> openAppend(const std::string& path);

  bool isOpen() const;
  Result<std::int64_t> size() const;
  // Writes all of data unless the system refuses; the count is what was written.
  Result<std::size_t> write(std::string_view data);
  void close();

 private:
#ifdef _WIN32
  explicit LogFile(UniqueFileHandle handle) : handle_(std::move(handle)) {}
  UniqueFileHandle handle_;
#else
  explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
#endif
};

// Gives a log file another name, replacing what is there. Unlike base's renameReplace it does
// not wait for the disk: a rotation holds up every writer of the log.
Status renameLogFile(const std::string& from, const std::string& to);

}  // namespace velon::service
