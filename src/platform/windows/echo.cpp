#include "platform/echo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <windows.h>

#include <cstring>
#include <thread>
#include <vector>

namespace velon::platform {

namespace {

using Clock = std::chrono::steady_clock;

class IcmpFile {
 public:
  explicit IcmpFile(HANDLE h) : h_(h) {}
  IcmpFile(const IcmpFile&) = delete;
  IcmpFile& operator=(const IcmpFile&) = delete;
  ~IcmpFile() {
    if (h_ != INVALID_HANDLE_VALUE) IcmpCloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The system's echo service answers one request per call; each request is given until the
// caller's next deadline (the next send or the overall limit).
class SystemEcho final : public EchoSocket {
 public:
  SystemEcho(HANDLE h, Ipv4 target) : file_(h), target_(target) {}

  Status send(std::uint16_t sequence) override {
    pending_ = sequence;
    return {};
  }

  Result<std::optional<EchoReply>> receive(Clock::time_point deadline) override {
    if (!pending_) {
      std::this_thread::sleep_until(deadline);
      return std::optional<EchoReply>();
    }
    std::uint16_t sequence = *pending_;
    pending_.reset();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<EchoReply>();
    char payload[16] = "velon-echo-req";
    std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof payload + 8 + 64);
    IPAddr to;
    std::memcpy(&to, target_.data(), 4);
    Clock::time_point started = Clock::now();
    DWORD count = IcmpSendEcho(file_.get(), to, payload, sizeof payload, nullptr, reply.data(),
                               static_cast<DWORD>(reply.size()), static_cast<DWORD>(left.count()));
    Clock::time_point ended = Clock::now();
    if (count == 0) {
      DWORD err = GetLastError();
      if (err == IP_REQ_TIMED_OUT || err == ERROR_TIMEOUT || err == IP_DEST_HOST_UNREACHABLE ||
          err == IP_DEST_NET_UNREACHABLE) {
        if (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
        return std::optional<EchoReply>();
      }
      return fail(Error::fromWin32(err, "IcmpSendEcho"));
    }
    const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
    if (echo->Status != IP_SUCCESS) {
      if (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
      return std::optional<EchoReply>();
    }
    // Our own clock, as on the other paths; the service's milliseconds are too coarse.
    return std::optional<EchoReply>(EchoReply{sequence, ended - started});
  }

 private:
  IcmpFile file_;
  Ipv4 target_;
  std::optional<std::uint16_t> pending_;
};

Result<std::unique_ptr<EchoSocket>> openSystemEcho(const Ipv4& target) {
  HANDLE h = IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return fail(Error::lastSystemError("IcmpCreateFile"));
  return std::unique_ptr<EchoSocket>(new SystemEcho(h, target));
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
