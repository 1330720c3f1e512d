#include "platform/socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velon::platform {

namespace {

#ifdef _WIN32
using SockLen = int;
constexpr int kSendFlags = 0;
#else
using SockLen = socklen_t;
// Sending to a peer that has closed then fails with EPIPE instead of raising SIGPIPE, which by
// default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

sockaddr_in toSockaddr(const Endpoint4& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Only the port needs its byte order changed; the address is already held as bytes in network
  // order.
  sa.sin_port = htons(endpoint.port);
  std::memcpy(&sa.sin_addr, endpoint.address.data(), 4);
  return sa;
}

Endpoint4 fromSockaddr(const sockaddr_in& sa) {
  Endpoint4 endpoint;
  std::memcpy(endpoint.address.data(), &sa.sin_addr, 4);
  endpoint.port = ntohs(sa.sin_port);
  return endpoint;
}

}  // namespace

// Call this straight after the failed call: another system call in between may overwrite the
// thread's last error.
Error lastSocketError(std::string_view operation) {
#ifdef _WIN32
  return Error::fromWsa(WSAGetLastError(), std::string(operation));
#else
  return Error::fromErrno(errno, std::string(operation));
#endif
}

bool wouldBlock(const Error& err) {
#ifdef _WIN32
  return err.code() && err.code()->kind == CodeKind::Wsa && err.code()->value == WSAEWOULDBLOCK;
#else
  // POSIX allows the two codes to differ, so both are tested.
  return hasErrno(err, EAGAIN) || hasErrno(err, EWOULDBLOCK);
#endif
}

Status startSockets() {
#ifdef _WIN32
  static std::once_flag once;
  // The result outlives the one start attempt, so later callers get the same failure instead of
  // going on without Winsock.
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return fail(Error::fromWsa(result, "start Winsock"));
#endif
  return {};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket onto itself would close its own handle.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

// Gives up ownership without closing: the caller must now close the handle, and this object's
// destructor finds nothing to do.
NativeSocket Socket::release() {
  NativeSocket h = handle_;
  handle_ = kInvalidSocket;
  return h;
}

void Socket::close() {
  if (handle_ == kInvalidSocket) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(handle_));
#else
  ::close(handle_);
#endif
  // Marking the handle invalid makes a second close, or the destructor after it, do nothing.
  // Otherwise it could close an unrelated socket that was given the same number.
  handle_ = kInvalidSocket;
}

Result<Socket> openSocket(int family, int type, int protocol) {
  VELON_TRY(startSockets());
#ifdef _WIN32
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(lastSocketError());
  return Socket(static_cast<NativeSocket>(s));
#else
  // Setting close-on-exec in the same call leaves no moment in which another thread could start a
  // program that inherits the socket.
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail(lastSocketError());
  return Socket(s);
#endif
}

Result<Socket> openSocket4(SocketKind kind) {
  if (kind == SocketKind::Datagram) return openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  return openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

Status bindSocket(const Socket& socket, const Endpoint4& local) {
  sockaddr_in sa = toSockaddr(local);
  if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(lastSocketError());
  }
  return {};
}

Status listenSocket(const Socket& socket) {
  if (::listen(socket.native(), SOMAXCONN) != 0) return fail(lastSocketError());
  return {};
}

Status connectSocket(const Socket& socket, const Endpoint4& remote) {
  sockaddr_in sa = toSockaddr(remote);
  if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(lastSocketError());
  }
  return {};
}

// After a bind to port 0 this is how to learn the port the system chose.
Result<Endpoint4> localEndpoint(const Socket& socket) {
  sockaddr_in sa{};
  SockLen len = sizeof sa;
  if (::getsockname(socket.native(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail(lastSocketError());
  }
  if (sa.sin_family != AF_INET) return fail("local address is not IPv4");
  return fromSockaddr(sa);
}

namespace {

Status setIntOption(const Socket& socket, int level, int name, int value) {
  if (::setsockopt(socket.native(), level, name, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    return fail(lastSocketError());
  }
  return {};
}

Status setTimeoutOption(const Socket& socket, int name, std::chrono::milliseconds timeout) {
  // The system reads a zero time-out as "wait for ever", so zero and negative values become the
  // shortest real wait.
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(timeout.count());
  if (::setsockopt(socket.native(), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0) {
    return fail(lastSocketError());
  }
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket.native(), SOL_SOCKET, name, &tv, sizeof tv) != 0) {
    return fail(lastSocketError());
  }
#endif
  return {};
}

// Blocking calls that ran into SO_SNDTIMEO/SO_RCVTIMEO report the shared time-out sentinel, so
// that callers need not know the platform codes.
Error ioError() {
  Error err = lastSocketError();
#ifdef _WIN32
  if (err.code() && err.code()->value == WSAETIMEDOUT) return Error(kTimeout);
#else
  if (hasErrno(err, EAGAIN) || hasErrno(err, EWOULDBLOCK)) return Error(kTimeout);
#endif
  return err;
}

}  // namespace

Status setBroadcast(const Socket& socket, bool on) {
  return setIntOption(socket, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

Status setReuseAddress(const Socket& socket) {
#ifdef _WIN32
  (void)socket;
  return {};
#else
  return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}

Status setExclusiveUse(const Socket& socket) {
#ifdef _WIN32
  return setIntOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  (void)socket;
  return {};
#endif
}

Status setNonBlocking(const Socket& socket, bool on) {
#ifdef _WIN32
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(socket.native(), FIONBIO, &mode) != 0) return fail(lastSocketError());
#else
  int flags = ::fcntl(socket.native(), F_GETFL);
  if (flags < 0) return fail(lastSocketError());
  // Changes the one bit and writes the other status flags back as they were.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(socket.native(), F_SETFL, flags) != 0) return fail(lastSocketError());
#endif
  return {};
}

Status setSendTimeout(const Socket& socket, std::chrono::milliseconds timeout) {
  return setTimeoutOption(socket, SO_SNDTIMEO, timeout);
}

Status setReceiveTimeout(const Socket& socket, std::chrono::milliseconds timeout) {
  return setTimeoutOption(socket, SO_RCVTIMEO, timeout);
}

Result<std::size_t> sendTo(const Socket& socket, std::span<const std::uint8_t> data,
                           const Endpoint4& to) {
  sockaddr_in sa = toSockaddr(to);
  auto n = ::sendto(socket.native(), reinterpret_cast<const char*>(data.data()),
                    static_cast<int>(data.size()), kSendFlags, reinterpret_cast<const sockaddr*>(&sa),
                    sizeof sa);
  if (n < 0) return fail(ioError());
  return static_cast<std::size_t>(n);
}

Result<std::size_t> sendAll(const Socket& socket, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  // A stream send may take only part of the data, so the loop goes on from done. A send time-out
  // applies to each call, so the whole transfer may last longer than that. Empty data returns 0
  // without a call.
  while (done < data.size()) {
    auto n = ::send(socket.native(), reinterpret_cast<const char*>(data.data() + done),
                    static_cast<int>(data.size() - done), kSendFlags);
    if (n < 0) return fail(ioError());
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<Received> receiveFrom(const Socket& socket, std::span<std::uint8_t> buffer) {
  sockaddr_in sa{};
  SockLen len = sizeof sa;
#ifdef _WIN32
  constexpr int kFlags = 0;
#else
  constexpr int kFlags = MSG_TRUNC;  // returns the datagram's real length
#endif
  auto n = ::recvfrom(socket.native(), reinterpret_cast<char*>(buffer.data()),
                      static_cast<int>(buffer.size()), kFlags, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) {
#ifdef _WIN32
    // A datagram larger than the buffer arrives cut short, reported as this error.
    if (WSAGetLastError() == WSAEMSGSIZE) return Received{buffer.size(), fromSockaddr(sa), true};
#endif
    return fail(ioError());
  }
  auto size = static_cast<std::size_t>(n);
  // With MSG_TRUNC a 2000-byte datagram read into 1500 bytes returns 2000. The size is cut back to
  // 1500 so that callers do not read past the buffer.
  if (size > buffer.size()) return Received{buffer.size(), fromSockaddr(sa), true};
  return Received{size, fromSockaddr(sa)};
}

// On a stream socket, 0 for a non-empty buffer means that the peer has closed its sending side.
Result<std::size_t> receive(const Socket& socket, std::span<std::uint8_t> buffer) {
  auto n = ::recv(socket.native(), reinterpret_cast<char*>(buffer.data()),
                  static_cast<int>(buffer.size()), 0);
  if (n < 0) return fail(ioError());
  return static_cast<std::size_t>(n);
}

Result<std::optional<Accepted>> acceptConnection(const Socket& listener) {
  sockaddr_in sa{};
  SockLen len = sizeof sa;
#ifdef _WIN32
  SOCKET s = ::accept(listener.native(), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) {
    Error err = lastSocketError();
    if (wouldBlock(err) || err.code()->value == WSAECONNRESET) return std::optional<Accepted>();
    return fail(err);
  }
  Socket owned(static_cast<NativeSocket>(s));
  // Not left to what accept carries over from the listener: no program started meanwhile may
  // inherit the connection.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Accepted sockets inherit the listener's non-blocking mode on Windows.
  VELON_TRY(setNonBlocking(owned, false));
#else
  int s = ::accept4(listener.native(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (s < 0) {
    Error err = lastSocketError();
    if (wouldBlock(err) || hasErrno(err, ECONNABORTED) || hasErrno(err, EINTR)) {
      return std::optional<Accepted>();
    }
    return fail(err);
  }
  Socket owned(s);
#endif
  return std::optional<Accepted>(Accepted{std::move(owned), fromSockaddr(sa)});
}

Result<Wakeup> Wakeup::create() {
  Wakeup w;
#ifdef _WIN32
  // Two loopback sockets connected to each other: a connected datagram socket takes datagrams
  // from its peer only, so other processes cannot wake the waiters.
  w.read_ = VELON_TRY(openSocket4(SocketKind::Datagram));
  VELON_TRY(bindSocket(w.read_, Endpoint4{kLoopbackIpv4, 0}));
  w.write_ = VELON_TRY(openSocket4(SocketKind::Datagram));
  VELON_TRY(bindSocket(w.write_, Endpoint4{kLoopbackIpv4, 0}));
  // Both sockets must be bound before either connects, since port 0 lets the system pick and each
  // side needs the other's actual port.
  VELON_TRY(connectSocket(w.write_, VELON_TRY(localEndpoint(w.read_))));
  VELON_TRY(connectSocket(w.read_, VELON_TRY(localEndpoint(w.write_))));
  VELON_TRY(setNonBlocking(w.write_, true));
  VELON_TRY(setNonBlocking(w.read_, true));
#else
  int fds[2];
  // Non-blocking ends let discardPending stop once the pipe is empty, and keep signal() from
  // hanging on a full one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(lastSocketError("create wakeup pipe"));
  w.read_ = Socket(fds[0]);
  w.write_ = Socket(fds[1]);
#endif
  // An atomic cannot be moved, so it lives on the heap to let Wakeup itself be movable.
  w.flag_ = std::make_shared<std::atomic<bool>>(false);
  return w;
}

void Wakeup::signal() const {
  // Only the first call writes. The flag is set before the byte goes out, so a waiter roused by
  // that byte already finds signalled() true. waitReadable returns Woken without reading the byte,
  // which lets other waiters wake as well.
  if (flag_->exchange(true)) return;
  const std::uint8_t byte = 1;
#ifdef _WIN32
  ::send(write_.native(), reinterpret_cast<const char*>(&byte), 1, 0);
#else
  [[maybe_unused]] auto n = ::write(write_.native(), &byte, 1);
#endif
}

bool Wakeup::signalled() const { return flag_->load(); }

void Wakeup::discardPending() const {
  std::uint8_t buffer[64];
  // The bound on the reads keeps a steady sender from holding the caller here.
  for (int i = 0; i < 64; ++i) {
#ifdef _WIN32
    if (::recv(read_.native(), reinterpret_cast<char*>(buffer), sizeof buffer, 0) <= 0) return;
#else
    if (::read(read_.native(), buffer, sizeof buffer) <= 0) return;
#endif
  }
}

Result<WaitResult> waitReadable(const Socket& socket, const Wakeup* wakeup,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    // A negative time-out makes poll wait without limit.
    int timeoutMs = -1;
    if (deadline) {
      // Rounds up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and report the
      // time-out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      // A deadline already past returns here without polling, even if data is waiting.
      if (left.count() <= 0) return WaitResult::TimedOut;
      // Keeps the value within int. The cap is about 12 days, after which the loop works out what
      // is left and waits again.
      timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
#ifdef _WIN32
    WSAPOLLFD fds[2]{};
    fds[0].fd = static_cast<SOCKET>(socket.native());
    fds[0].events = POLLRDNORM;
    ULONG count = 1;
    if (wakeup != nullptr) {
      fds[1].fd = static_cast<SOCKET>(wakeup->readable());
      fds[1].events = POLLRDNORM;
      count = 2;
    }
    int n = ::WSAPoll(fds, count, timeoutMs);
#else
    pollfd fds[2]{};
    fds[0].fd = socket.native();
    fds[0].events = POLLIN;
    nfds_t count = 1;
    if (wakeup != nullptr) {
      fds[1].fd = wakeup->readable();
      fds[1].events = POLLIN;
      count = 2;
    }
    int n = ::poll(fds, count, timeoutMs);
    // A signal handler ran: the loop starts over and takes the remaining time from the deadline
    // afresh.
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) return fail(lastSocketError("wait for socket"));
    if (wakeup != nullptr) {
      // Tested before the socket and even when poll found nothing, so a wakeup wins over data that
      // arrived with it.
      if (wakeup->signalled()) return WaitResult::Woken;
      // signal() sets the flag before it writes, so this is not ours.
      if (fds[1].revents != 0) wakeup->discardPending();
    }
    if (n == 0) continue;  // the deadline check above decides
    // Errors and hang-ups set revents too. They count as ready, and the caller's next call on the
    // socket reports the cause.
    if (fds[0].revents != 0) return WaitResult::Ready;
  }
}

}  // namespace velon::platform
