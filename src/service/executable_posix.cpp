/*
 * Finds the running program through /proc and copies a regular file into a new or truncated one.
 * copyProgramFile opens and checks the source before it touches the target, so a bad source leaves
 * the target as it was. The target is then filled, synced and closed, and the descriptors sit in
 * UniqueFd so that early returns close them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/os_handles.h"
#include "service/executable.h"

namespace velon::service {

Result<std::string> runningExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  // readlink cuts an overlong path without an error, so a result that fills the buffer counts as
  // truncated: with a PATH_MAX of 4096, 4095 bytes pass and 4096 fail.
  if (static_cast<std::size_t>(n) == sizeof buffer) return fail(Error::fromErrno(ENAMETOOLONG, "readlink /proc/self/exe"));
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace velon::service

namespace velon::service {

namespace {

Error fileError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::fromErrno(err, std::string(op) + " " + path.string());
}

}  // namespace

Status copyProgramFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr std::string_view kOpen = "open the Velon Companion executable";
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return wrap(fileError("open", from, errno), std::string(kOpen));
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return wrap(fileError("stat", from, errno), std::string(kOpen));
  // A read-only open succeeds on a directory too, so the type is checked here, before the target
  // is truncated.
  if (!S_ISREG(st.st_mode)) return wrap(fileError("open", from, S_ISDIR(st.st_mode) ? EISDIR : EINVAL), std::string(kOpen));

  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!target) return wrap(fileError("open", to, errno), "create service executable");

  auto copy = [&]() -> Status {
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(source.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fileError("read", from, errno));
      if (n == 0) break;
      // write may take fewer bytes than asked: if 65536 were read and 40000 written, the next
      // round sends the remaining 25536 from offset 40000.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(target.get(), buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(fileError("write", to, errno));
        done += w;
      }
    }
    // The copy replaces the installed program next: it must be on the disk first.
    if (::fsync(target.get()) != 0) return fail(fileError("sync", to, errno));
    return {};
  };
  Status copied = copy();
  // release gives up ownership, so the descriptor is closed once, here, where its result can be
  // checked; errno is saved before later calls change it. A copy error takes precedence over a
  // close error.
  int closed = ::close(target.release());
  int closeError = errno;
  if (!copied) return wrap(copied.error(), "copy service executable");
  if (closed != 0) return wrap(fileError("close", to, closeError), "close service executable");
  return {};
}

}  // namespace velon::service
