#include <unistd.h>

#include <cerrno>
#include <climits>

#include "service/executable.h"

namespace velon::service {

Result<std::string> runningExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  if (static_cast<std::size_t>(n) == sizeof buffer) return fail(Error::fromErrno(ENAMETOOLONG, "readlink /proc/self/exe"));
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace velon::service
