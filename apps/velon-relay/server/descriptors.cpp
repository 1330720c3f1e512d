/*
 * Keeps a spare descriptor open on /dev/null to trade for a waiting connection when no others are
 * left, and works out how many more the process may open.
 */
#include "server/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

namespace velon::relay {

namespace {
UniqueFd openReserve() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
}  // namespace

ReserveDescriptor::ReserveDescriptor() : fd_(openReserve()) {}

bool ReserveDescriptor::refuseOne(int listenFd) {
  fd_.reset();
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Saved at once, since the calls below may overwrite errno.
  int error = errno;
  if (fd >= 0) ::close(fd);
  fd_ = openReserve();
  return fd >= 0 || error == EINTR || error == ECONNABORTED;
}

std::size_t descriptorsLeft() {
  rlimit limit{};
  // The largest size_t stands for "no known limit".
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  std::size_t open = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and "..". The descriptor that opendir itself holds is among those counted.
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
  }
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

}  // namespace velon::relay
