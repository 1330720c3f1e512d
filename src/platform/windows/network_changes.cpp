/*
 * Turns the system's interface, address and route notifications into calls of one callback. The
 * system's callbacks only set an event; a single thread waits on it, tells the ChangeBurst, and
 * calls onChange when the burst's take says so. The events must exist before the first
 * registration, and the thread starts last. Teardown goes the other way: the thread is stopped and
 * joined, then the notifications are cancelled, and only then are the events closed.
 */
#include "platform/network_changes.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <thread>
#include <vector>

#include "base/os_handles.h"
#include "base/thread_start.h"

namespace velon::platform {

struct NetworkChanges::Impl {
  UniqueHandle changed;  // set by the system's callbacks, on threads of its pool
  UniqueHandle stop;
  std::vector<HANDLE> notifications;  // ended with CancelMibChangeNotify2
  std::function<void()> onChange;
  ChangeBurst burst{kNetworkSettle};
  std::thread thread;

  ~Impl() {
    // Returns once a callback in progress has ended: `changed` outlives every one of them.
    for (HANDLE h : notifications) ::CancelMibChangeNotify2(h);
  }

  static void signal(void* context) { ::SetEvent(static_cast<Impl*>(context)->changed.get()); }
  static void CALLBACK onInterface(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) { signal(context); }
  static void CALLBACK onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) { signal(context); }
  static void CALLBACK onRoute(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) { signal(context); }

  void loop() {
    HANDLE handles[2] = {stop.get(), changed.get()};
    for (;;) {
      // No limit means there is nothing to time, so the thread sleeps until an event. With one,
      // the wait may end by timeout, which matches none of the cases below and goes straight to
      // take.
      auto limit = burst.waitLimit(ChangeBurst::Clock::now());
      DWORD timeout = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
      DWORD which = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
      // When both events are set, the wait reports the lower index, so stop wins over a pending
      // change.
      if (which == WAIT_OBJECT_0) return;
      if (which == WAIT_OBJECT_0 + 1) burst.changed(ChangeBurst::Clock::now());
      if (which == WAIT_FAILED) return;
      // onChange runs on this thread, which the destructor joins, so it must not destroy the
      // NetworkChanges.
      if (burst.take(ChangeBurst::Clock::now())) onChange();
    }
  }
};

Result<std::unique_ptr<NetworkChanges>> NetworkChanges::start(std::function<void()> onChange,
                                                                std::chrono::milliseconds settle) {
  auto impl = std::make_unique<Impl>();
  impl->onChange = std::move(onChange);
  impl->burst = ChangeBurst(settle);
  // Signals that come while the thread is away from its wait merge into one wake-up.
  impl->changed = UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto-reset
  impl->stop = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->changed || !impl->stop) return fail(Error::lastSystemError("watch network changes: make an event"));
  // The callbacks and the thread keep this address; moving the unique_ptr later does not move the
  // Impl.
  Impl* raw = impl.get();
  // Only a successful registration is recorded. If the one for routes fails, the early return
  // destroys impl, which cancels the two before it.
  auto watch = [&](const char* what, NETIO_STATUS status, HANDLE handle) -> Status {
    if (status != NO_ERROR) return fail(Error::fromWin32(status, std::string("watch network changes: ") + what));
    raw->notifications.push_back(handle);
    return {};
  };
  HANDLE h = nullptr;
  VELON_TRY(watch("interfaces", ::NotifyIpInterfaceChange(AF_UNSPEC, &Impl::onInterface, raw, FALSE, &h), h));
  h = nullptr;
  VELON_TRY(watch("addresses", ::NotifyUnicastIpAddressChange(AF_UNSPEC, &Impl::onAddress, raw, FALSE, &h), h));
  h = nullptr;
  VELON_TRY(watch("routes", ::NotifyRouteChange2(AF_UNSPEC, &Impl::onRoute, raw, FALSE, &h), h));
  impl->thread = VELON_TRY_WRAP(tryStartThread([raw] { raw->loop(); }), "watch network changes");
  return std::unique_ptr<NetworkChanges>(new NetworkChanges(std::move(impl)));
}

NetworkChanges::~NetworkChanges() {
  ::SetEvent(impl_->stop.get());
  if (impl_->thread.joinable()) impl_->thread.join();
}

NetworkChanges::NetworkChanges(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

}  // namespace velon::platform
