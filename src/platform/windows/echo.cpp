#include "platform/echo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_resource.h"

namespace velon::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPayload[16] = "velon-echo-req";

struct IcmpHandleTraits {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { IcmpCloseHandle(h); }
};
using UniqueIcmpHandle = UniqueResource<HANDLE, IcmpHandleTraits>;

// What the request threads of one probe report.
struct Replies {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<EchoReply> replies;
  std::optional<Error> broken;  // the service failed for a reason other than silence

  void add(EchoReply reply) {
    std::lock_guard lock(mu);
    replies.push_back(reply);
    arrived.notify_all();
  }
  void breakWith(Error err) {
    std::lock_guard lock(mu);
    if (!broken) broken = std::move(err);
    arrived.notify_all();
  }
};

bool isSilence(DWORD err) {
  return err == IP_REQ_TIMED_OUT || err == ERROR_TIMEOUT || err == IP_DEST_HOST_UNREACHABLE ||
         err == IP_DEST_NET_UNREACHABLE;
}

// One request of the system echo service, waited for on a thread of its own. (The service's
// asynchronous form is not used: under Wine its completions crashed the process.)
void sendAndWait(Replies* replies, Ipv4 target, std::uint16_t sequence, Clock::time_point sentAt,
                 std::chrono::milliseconds wait) {
  UniqueIcmpHandle file(IcmpCreateFile());
  if (!file) return replies->breakWith(Error::lastSystemError("IcmpCreateFile"));
  char payload[sizeof kPayload];
  std::memcpy(payload, kPayload, sizeof kPayload);
  // A reply record, our payload echoed, room for an ICMP error and the service's own status.
  std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof payload + 8 + 64);
  IPAddr to;
  std::memcpy(&to, target.data(), 4);
  DWORD count = IcmpSendEcho(file.get(), to, payload, sizeof payload, nullptr, reply.data(),
                             static_cast<DWORD>(reply.size()), static_cast<DWORD>(wait.count()));
  Clock::time_point ended = Clock::now();
  if (count == 0) {
    DWORD err = GetLastError();
    if (!isSilence(err)) replies->breakWith(Error::fromWin32(err, "IcmpSendEcho"));
    return;
  }
  const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  // Our own clock, as on the other paths; the service's milliseconds are too coarse.
  if (echo->Status == IP_SUCCESS) replies->add(EchoReply{sequence, ended - sentAt});
}

// The system's echo service. Every request stays open until its replyBy, so a reply counts for
// whichever earlier request it answers. All of them have ended when the client is destroyed: a
// request left running past its client would outlive the probe (and, under Wine, a process
// that exits with one running leaves the system's echo service stuck).
class SystemEcho final : public EchoSocket {
 public:
  explicit SystemEcho(Ipv4 target) : target_(target) {}
  ~SystemEcho() override = default;  // joins the request threads

  Status send(std::uint16_t sequence, Clock::time_point replyBy) override {
    Clock::time_point now = Clock::now();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(replyBy - now);
    if (wait.count() <= 0) return {};  // no reply could count any more
    try {
      requests_.emplace_back(sendAndWait, &replies_, target_, sequence, now, wait);
    } catch (const std::system_error& e) {
      return fail(Error("start echo request: " + std::string(e.what())));
    }
    return {};
  }

  Result<std::optional<EchoReply>> receive(Clock::time_point deadline) override {
    std::unique_lock lock(replies_.mu);
    replies_.arrived.wait_until(lock, deadline, [this] { return !replies_.replies.empty() || replies_.broken; });
    if (!replies_.replies.empty()) {
      EchoReply reply = replies_.replies.front();
      replies_.replies.pop_front();
      return std::optional<EchoReply>(reply);
    }
    if (replies_.broken) return fail(*replies_.broken);
    return std::optional<EchoReply>();
  }

 private:
  Ipv4 target_;
  Replies replies_;
  std::vector<std::jthread> requests_;  // after replies_: joined before it goes
};

Result<std::unique_ptr<EchoSocket>> openSystemEcho(const Ipv4& target) {
  // Fails here, where the caller can still fall back to another kind of echo.
  UniqueIcmpHandle probe(IcmpCreateFile());
  if (!probe) return fail(Error::lastSystemError("IcmpCreateFile"));
  return std::unique_ptr<EchoSocket>(new SystemEcho(target));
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
