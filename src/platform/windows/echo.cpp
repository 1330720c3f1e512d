#include "platform/echo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_handles.h"

namespace velon::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long each request of the system echo service stays open for its reply: as long as any
// probe waits in all. A device in power saving may answer a request only after the next one has
// gone out, and that late reply must still count.
constexpr DWORD kReplyWaitMs = 10'000;
constexpr char kPayload[16] = "velon-echo-req";

struct IcmpHandleTraits {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { IcmpCloseHandle(h); }
};
using UniqueIcmpHandle = UniqueResource<HANDLE, IcmpHandleTraits>;

// One request in flight: the service writes the reply into `reply` and then sets `done`.
struct Request {
  std::uint16_t sequence = 0;
  Clock::time_point sentAt;
  UniqueHandle done;
  char payload[sizeof kPayload];
  // A reply record, our payload echoed, room for an ICMP error and the service's I/O status.
  std::vector<unsigned char> reply = std::vector<unsigned char>(sizeof(ICMP_ECHO_REPLY) + sizeof kPayload + 8 + 64);
};

// What the service may still write to: freed only once every request in it has finished.
struct InFlight {
  UniqueIcmpHandle file;
  std::vector<std::unique_ptr<Request>> requests;

  void waitForAll() {
    for (auto& request : requests) WaitForSingleObject(request->done.get(), INFINITE);
  }
};

// The system's echo service, one asynchronous request per send. Every request stays open until
// the probe's limit, so a reply is matched to whichever earlier request it answers.
class SystemEcho final : public EchoSocket {
 public:
  SystemEcho(UniqueIcmpHandle file, Ipv4 target) : state_(std::make_unique<InFlight>()), target_(target) {
    state_->file = std::move(file);
  }

  ~SystemEcho() override {
    if (state_->requests.empty()) return;
    // Requests still open end by themselves within kReplyWaitMs; their buffers must live until
    // then, but the probe's caller need not wait for them.
    std::shared_ptr<InFlight> state(std::move(state_));
    try {
      std::thread([state] { state->waitForAll(); }).detach();
    } catch (const std::system_error&) {
      state->waitForAll();  // no thread to be had: wait here rather than free what is in use
    }
  }

  Status send(std::uint16_t sequence) override {
    auto request = std::make_unique<Request>();
    request->sequence = sequence;
    std::memcpy(request->payload, kPayload, sizeof kPayload);
    request->done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!request->done) return fail(Error::lastSystemError("CreateEvent"));
    IPAddr to;
    std::memcpy(&to, target_.data(), 4);
    request->sentAt = Clock::now();
    DWORD count = IcmpSendEcho2(state_->file.get(), request->done.get(), nullptr, nullptr, to, request->payload,
                                sizeof request->payload, nullptr, request->reply.data(),
                                static_cast<DWORD>(request->reply.size()), kReplyWaitMs);
    if (count == 0) {
      DWORD err = GetLastError();
      if (err == IP_DEST_HOST_UNREACHABLE || err == IP_DEST_NET_UNREACHABLE) return {};  // lost, not broken
      if (err != ERROR_IO_PENDING) return fail(Error::fromWin32(err, "IcmpSendEcho2"));
    } else {
      SetEvent(request->done.get());  // answered at once: finished like the others
    }
    state_->requests.push_back(std::move(request));
    return {};
  }

  Result<std::optional<EchoReply>> receive(Clock::time_point deadline) override {
    auto& requests = state_->requests;
    for (;;) {
      // Finished requests, oldest first: each is either a reply or a request that ran out.
      for (auto it = requests.begin(); it != requests.end();) {
        if (WaitForSingleObject((*it)->done.get(), 0) != WAIT_OBJECT_0) {
          ++it;
          continue;
        }
        Clock::time_point ended = Clock::now();
        std::unique_ptr<Request> request = std::move(*it);
        it = requests.erase(it);
        DWORD count = IcmpParseReplies(request->reply.data(), static_cast<DWORD>(request->reply.size()));
        const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(request->reply.data());
        if (count > 0 && echo->Status == IP_SUCCESS) {
          // Our own clock, as on the other paths; the service's milliseconds are too coarse.
          return std::optional<EchoReply>(EchoReply{request->sequence, ended - request->sentAt});
        }
      }
      Clock::time_point now = Clock::now();
      if (now >= deadline) return std::optional<EchoReply>();
      if (requests.empty()) {
        std::this_thread::sleep_until(deadline);
        return std::optional<EchoReply>();
      }
      std::vector<HANDLE> events;
      for (const auto& request : requests) {
        if (events.size() == MAXIMUM_WAIT_OBJECTS) break;
        events.push_back(request->done.get());
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                            static_cast<DWORD>(left.count()));
      if (waited == WAIT_FAILED) return fail(Error::lastSystemError("WaitForMultipleObjects"));
    }
  }

 private:
  std::unique_ptr<InFlight> state_;
  Ipv4 target_;
};

Result<std::unique_ptr<EchoSocket>> openSystemEcho(const Ipv4& target) {
  UniqueIcmpHandle file(IcmpCreateFile());
  if (!file) return fail(Error::lastSystemError("IcmpCreateFile"));
  return std::unique_ptr<EchoSocket>(new SystemEcho(std::move(file), target));
}

}  // namespace

Result<std::unique_ptr<EchoSocket>> openEchoSocket(const Ipv4& target, EchoMode mode) {
  switch (mode) {
    case EchoMode::System:
      return openSystemEcho(target);
    case EchoMode::Raw:
      return openSocketEcho(target, true);
    case EchoMode::Datagram:
      return fail("ICMP datagram sockets are not available on this system");
    case EchoMode::Automatic:
      break;
  }
  auto system = openSystemEcho(target);
  if (system) return system;
  auto raw = openSocketEcho(target, true);
  if (raw) return raw;
  return fail(raw.error());
}

}  // namespace velon::platform
