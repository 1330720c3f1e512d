#include "platform/network_changes.h"

#include <thread>

#include "base/os_handles.h"
#include "base/thread_start.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace velon::platform {

#ifdef __linux__

struct NetworkChanges::Impl {
  UniqueFd netlink;
  UniqueFd stop;  // an eventfd: readable once the watcher is to end
  std::function<void()> onChange;
  ChangeBurst burst{kNetworkSettle};
  std::thread thread;

  // Reads what the kernel sent; true when any of it is a change of addresses, routes or links.
  bool drain() {
    alignas(nlmsghdr) char buffer[16 * 1024];
    bool changed = false;
    for (;;) {
      ssize_t n = ::recv(netlink.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: the kernel dropped messages because we were slow; something surely changed.
      if (n < 0) return changed || errno == ENOBUFS;
      if (n == 0) return changed;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        switch (h->nlmsg_type) {
          case RTM_NEWADDR: case RTM_DELADDR: case RTM_NEWROUTE: case RTM_DELROUTE: case RTM_NEWLINK: case RTM_DELLINK:
            changed = true;
            break;
          default:
            break;
        }
      }
    }
  }

  void loop() {
    for (;;) {
      auto limit = burst.waitLimit(ChangeBurst::Clock::now());
      int timeout = limit ? static_cast<int>(limit->count()) : -1;
      pollfd fds[2] = {{netlink.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0 && drain()) burst.changed(ChangeBurst::Clock::now());
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) return;
      if (burst.take(ChangeBurst::Clock::now())) onChange();
    }
  }
};

Result<std::unique_ptr<NetworkChanges>> NetworkChanges::start(std::function<void()> onChange,
                                                                std::chrono::milliseconds settle) {
  auto impl = std::make_unique<Impl>();
  impl->onChange = std::move(onChange);
  impl->burst = ChangeBurst(settle);
  impl->netlink = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!impl->netlink) return fail(Error::fromErrno(errno, "watch network changes: open a netlink socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(impl->netlink.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(Error::fromErrno(errno, "watch network changes: bind the netlink socket"));
  }
  impl->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop) return fail(Error::fromErrno(errno, "watch network changes: make an event"));
  Impl* raw = impl.get();
  impl->thread = VELON_TRY_WRAP(tryStartThread([raw] { raw->loop(); }), "watch network changes");
  return std::unique_ptr<NetworkChanges>(new NetworkChanges(std::move(impl)));
}

NetworkChanges::~NetworkChanges() {
  std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

#else

struct NetworkChanges::Impl {};

Result<std::unique_ptr<NetworkChanges>> NetworkChanges::start(std::function<void()>, std::chrono::milliseconds) {
  return fail("watch network changes: not supported on this system");
}

NetworkChanges::~NetworkChanges() = default;

#endif

NetworkChanges::NetworkChanges(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

}  // namespace velon::platform
