/*
 * Opens, measures, appends to and renames the service log with plain POSIX calls, turning errno
 * into an Error at each failure. Nothing is buffered in the process, so what write counts has
 * already been handed to the kernel.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "service/log_file.h"

namespace velon::service {

Result<LogFile> LogFile::openAppend(const std::string& path) {
  // O_NOFOLLOW: a link planted where the log belongs would have the service write through it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  return LogFile(std::move(fd));
}

bool LogFile::isOpen() const { return fd_.valid(); }

Result<std::int64_t> LogFile::size() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat log file"));
  return static_cast<std::int64_t>(st.st_size);
}

// The kernel may take fewer bytes than offered, so the loop goes on from done and repeats a call
// that a signal interrupted. An error after some progress returns the count instead: if 60 of 100
// bytes went out before the disk filled, the result is 60, and callers must compare it with the
// size.
Result<std::size_t> LogFile::write(std::string_view data) {
  if (!fd_) return fail(Error::fromErrno(EBADF, "write log file"));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::fromErrno(errno, "write log file");
      if (done == 0) return fail(std::move(err));
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void LogFile::close() { fd_.reset(); }

}  // namespace velon::service

namespace velon::service {

// Works only within one file system; rename does not copy across.
Status renameLogFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + from));
  return {};
}

}  // namespace velon::service
