#include <cerrno>
#include <map>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/random.h"
#include "platform/echo.h"
#include "platform/icmp_packet.h"
#include "platform/socket.h"

namespace velon::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Echo over an ICMP socket. Raw sockets see every ICMP packet of the host with its IP header,
// so replies are matched by identifier, source and a random token; datagram sockets get only
// their own replies (the kernel owns the identifier) without the IP header.
class SocketEcho final : public EchoSocket {
 public:
  SocketEcho(Socket socket, Ipv4 target, bool raw, std::uint16_t identifier,
             std::array<std::uint8_t, 8> token)
      : socket_(std::move(socket)), target_(target), raw_(raw), identifier_(identifier), token_(token) {}

  // Replies are matched to any request still in sentAt_, so replyBy needs no action here.
  Status send(std::uint16_t sequence, Clock::time_point /*replyBy*/) override {
    auto packet = buildEchoRequest(identifier_, sequence, token_);
    sentAt_[sequence] = Clock::now();
    auto sent = sendTo(socket_, packet, Endpoint4{target_, 0});
    if (!sent) return fail(sent.error());
    return {};
  }

  Result<std::optional<EchoReply>> receive(Clock::time_point deadline) override {
    std::uint8_t buffer[1500];
    for (;;) {
      WaitResult ready = VELON_TRY(waitReadable(socket_, nullptr, deadline));
      if (ready != WaitResult::Ready) return std::optional<EchoReply>();
      auto got = receiveFrom(socket_, buffer);
      Clock::time_point at = Clock::now();
      if (!got) {
        if (wouldBlock(got.error()) || isUnreachable(got.error())) continue;
        return fail(got.error());
      }
      std::span<const std::uint8_t> data(buffer, got->size);
      if (got->from.address != target_) continue;
      if (raw_) {
        auto ip = parseIpv4Packet(data);
        if (!ip || ip->protocol != 1) continue;
        data = ip->payload;
      }
      auto message = parseEchoMessage(data);
      if (!message || message->type != kIcmpEchoReply) continue;
      if (raw_ && message->identifier != identifier_) continue;
      if (message->payload.size() != token_.size() ||
          !std::equal(token_.begin(), token_.end(), message->payload.begin())) {
        continue;
      }
      auto sent = sentAt_.find(message->sequence);
      if (sent == sentAt_.end()) continue;
      EchoReply reply{message->sequence, at - sent->second};
      sentAt_.erase(sent);
      return std::optional<EchoReply>(reply);
    }
  }

 private:
  Socket socket_;
  Ipv4 target_;
  bool raw_;
  std::uint16_t identifier_;
  std::array<std::uint8_t, 8> token_;
  std::map<std::uint16_t, Clock::time_point> sentAt_;
};

}  // namespace

Result<std::unique_ptr<EchoSocket>> openSocketEcho(const Ipv4& target, bool raw) {
  Socket socket = VELON_TRY(openSocket(AF_INET, raw ? SOCK_RAW : SOCK_DGRAM, IPPROTO_ICMP));
  std::array<std::uint8_t, 10> random{};
  VELON_TRY(fillRandom(random));
  std::array<std::uint8_t, 8> token;
  std::copy(random.begin() + 2, random.end(), token.begin());
  auto identifier = static_cast<std::uint16_t>(random[0] << 8 | random[1]);
  return std::unique_ptr<EchoSocket>(new SocketEcho(std::move(socket), target, raw, identifier, token));
}

bool isUnreachable(const Error& err) {
#ifdef _WIN32
  for (long code : {10065L, 10051L, 10064L}) {  // WSAEHOSTUNREACH, WSAENETUNREACH, WSAEHOSTDOWN
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
      if (e->code() && e->code()->value == code) return true;
    }
  }
  return false;
#else
  return hasErrno(err, EHOSTUNREACH) || hasErrno(err, ENETUNREACH) || hasErrno(err, EHOSTDOWN);
#endif
}

}  // namespace velon::platform
