/*
 * Plain TCP transport: recv and sendmsg straight on the descriptor, with their results turned into
 * an IoResult. The descriptor is borrowed, and the Session's socket closes it.
 */
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "server/transport.h"

namespace velon::relay {

namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  IoResult handshake() override { return {}; }

  IoResult read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return {IoResult::Status::Done, static_cast<std::size_t>(n)};
      // With a buffer that is not empty, 0 means the peer has finished sending.
      if (n == 0) return {IoResult::Status::Closed, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Status::WantRead, 0};
      return {IoResult::Status::Failed, 0};
    }
  }

  IoResult write(std::span<const std::span<const std::uint8_t>> buffers) override {
    constexpr std::size_t kMaxVectors = 64;
    iovec vectors[kMaxVectors];
    std::size_t count = 0;
    // Spans past the 64th are left out; the byte count tells the caller what remains.
    for (; count < buffers.size() && count < kMaxVectors; ++count) {
      vectors[count].iov_base = const_cast<std::uint8_t*>(buffers[count].data());
      vectors[count].iov_len = buffers[count].size();
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    for (;;) {
      // sendmsg takes several spans and flags in one call; MSG_NOSIGNAL turns a write to a closed
      // connection into an error.
      ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      // A short write is Done too: 1500 of 3000 bytes gives 1500, and the caller offers the rest
      // again.
      if (n >= 0) return {IoResult::Status::Done, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Status::WantWrite, 0};
      return {IoResult::Status::Failed, 0};
    }
  }


 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Transport> plainTransport(int fd) { return std::make_unique<PlainTransport>(fd); }

}  // namespace velon::relay
