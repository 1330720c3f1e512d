#pragma once
// An owned IPv4 socket and the few calls the LAN code makes on it. Failures carry the platform
// code (errno or WSA) so that callers can test for "address in use" and time-outs.

#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/ip_address.h"

namespace velon::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

// Starts the socket library once per process (Winsock); nothing to do elsewhere.
Status startSockets();

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return handle_ != kInvalidSocket; }
  NativeSocket native() const { return handle_; }
  NativeSocket release();
  void close();

 private:
  NativeSocket handle_ = kInvalidSocket;
};

enum class SocketKind { Datagram, Stream };

// A new IPv4 socket, not inheritable by child processes.
Result<Socket> openSocket4(SocketKind kind);
// Any other socket family/type/protocol triple (ICMP sockets).
Result<Socket> openSocket(int family, int type, int protocol);

Status bindSocket(const Socket& socket, const Endpoint4& local);
Status listenSocket(const Socket& socket);
Status connectSocket(const Socket& socket, const Endpoint4& remote);
Result<Endpoint4> localEndpoint(const Socket& socket);

Status setBroadcast(const Socket& socket, bool on);
// Lets a restarted listener take its port while connections of the old one linger (POSIX
// SO_REUSEADDR). Nothing on Windows, where that option would let a second listener share the
// port instead of failing with "address in use".
Status setReuseAddress(const Socket& socket);
// On Windows, binds with exclusive use (SO_EXCLUSIVEADDRUSE), so that no other program can bind
// the same port with SO_REUSEADDR and take its traffic; elsewhere the system refuses that
// already and this does nothing.
Status setExclusiveUse(const Socket& socket);
Status setNonBlocking(const Socket& socket, bool on);
// Blocking sends (and receives) give up with a time-out error after the given time.
Status setSendTimeout(const Socket& socket, std::chrono::milliseconds timeout);
Status setReceiveTimeout(const Socket& socket, std::chrono::milliseconds timeout);

Result<std::size_t> sendTo(const Socket& socket, std::span<const std::uint8_t> data,
                           const Endpoint4& to);
Result<std::size_t> sendAll(const Socket& socket, std::span<const std::uint8_t> data);

struct Received {
  std::size_t size = 0;
  Endpoint4 from;
  bool truncated = false;  // the datagram was larger than the buffer; size is the buffer's
};
Result<Received> receiveFrom(const Socket& socket, std::span<std::uint8_t> buffer);
Result<std::size_t> receive(const Socket& socket, std::span<std::uint8_t> buffer);

struct Accepted {
  Socket socket;
  Endpoint4 peer;
};
// On a non-blocking listener: nullopt when no connection is waiting.
Result<std::optional<Accepted>> acceptConnection(const Socket& listener);

// Wakes threads waiting in waitReadable from another thread. Once signalled it stays signalled.
class Wakeup {
 public:
  static Result<Wakeup> create();
  Wakeup(Wakeup&&) noexcept = default;
  Wakeup& operator=(Wakeup&&) noexcept = default;
  void signal() const;
  bool signalled() const;
  NativeSocket readable() const { return read_.native(); }
  // Reads away whatever is waiting on the readable side. Only signal() should put anything
  // there, but on Windows the side is a loopback socket that other processes can send to.
  void discardPending() const;

 private:
  Wakeup() = default;
  Socket read_;
  Socket write_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

enum class WaitResult { Ready, Woken, TimedOut };

// Waits until the socket is readable (or, for a listener, has a connection), the wakeup is
// signalled or the deadline passes. Without a deadline it waits as long as it takes.
Result<WaitResult> waitReadable(const Socket& socket, const Wakeup* wakeup,
                                std::optional<std::chrono::steady_clock::time_point> deadline);

// The socket layer's last error as an error value, prefixed by operation when given.
Error lastSocketError(std::string_view operation = {});
// True for the "try again later" codes of non-blocking calls.
bool wouldBlock(const Error& err);

}  // namespace velon::platform
