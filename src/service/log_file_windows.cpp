/*
 * Opens, measures, appends to and renames the service log through Win32 handles, turning the last
 * system error into an Error at each failure. Paths arrive as UTF-8 and are widened for each call.
 */
#include <windows.h>

#include <algorithm>

#include "base/file.h"
#include "service/log_file.h"

namespace velon::service {

// The access asked for has FILE_APPEND_DATA but not FILE_WRITE_DATA, so writes land at the end of
// the file whatever the file position.
Result<LogFile> LogFile::openAppend(const std::string& path) {
  // Readers may keep the log open; they must not keep rotation from renaming it. A link planted
  // where the log belongs is opened as itself and refused, so the service never writes
  // through it.
  UniqueFileHandle handle(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return fail(Error::lastSystemError("open " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return fail(Error::lastSystemError("open " + path));
  // The handle refers to the link itself, so its own attributes show here. A directory is refused
  // with the same error, and the handle closes on return.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(linkRefused(pathFromUtf8(path)));
  }
  return LogFile(std::move(handle));
}

bool LogFile::isOpen() const { return handle_.valid(); }

Result<std::int64_t> LogFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_.get(), &size)) return fail(Error::lastSystemError("stat log file"));
  return static_cast<std::int64_t>(size.QuadPart);
}

Result<std::size_t> LogFile::write(std::string_view data) {
  if (!handle_) return fail(Error::fromWin32(ERROR_INVALID_HANDLE, "write log file"));
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB; 3 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    // Zero bytes written counts as a failure, since the loop would otherwise never end. After
    // partial progress the count is returned in place of the error.
    if (!WriteFile(handle_.get(), data.data() + done, chunk, &n, nullptr) || n == 0) {
      Error err = Error::lastSystemError("write log file");
      if (done == 0) return fail(std::move(err));
      return done;
    }
    done += n;
  }
  return done;
}

void LogFile::close() { handle_.reset(); }

}  // namespace velon::service

namespace velon::service {

// Without MOVEFILE_COPY_ALLOWED the move fails across volumes rather than turning into a slow
// copy.
Status renameLogFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(Error::lastSystemError("rename " + from));
  }
  return {};
}

}  // namespace velon::service
