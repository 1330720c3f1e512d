#pragma once
// Asio sockets that no child process inherits. Asio makes its sockets and accepts its
// connections without close-on-exec (and inheritable on Windows), so a program started while
// one is open would keep the port or the connection for as long as it runs. Include it only
// from .cpp files, like net/asio.h.

#include <cerrno>
#include <utility>

#include "net/asio.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velon::net {

// Opens socket (an Asio socket or acceptor) for protocol, close-on-exec from the start.
template <typename Socket>
void openUninherited(Socket& socket, const typename Socket::protocol_type& protocol, boost::system::error_code& ec) {
#ifdef _WIN32
  // Overlapped, as Asio's I/O completion port needs.
  SOCKET s = ::WSASocketW(protocol.family(), protocol.type(), protocol.protocol(), nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
    return;
  }
  socket.assign(protocol, s, ec);
  if (ec) ::closesocket(s);
#else
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::asio::error::get_system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#endif
}

// async_accept for an acceptor opened with openUninherited: the connection is close-on-exec
// from the call that makes it (accept4 after a wait; on Windows, where AcceptEx needs a socket
// made beforehand, it is marked as not inheritable before the handler sees it). The handler
// gets (error_code, socket bound to executor).
template <typename Protocol, typename AcceptorExecutor, typename Executor, typename Handler>
void asyncAcceptUninherited(boost::asio::basic_socket_acceptor<Protocol, AcceptorExecutor>& acceptor,
                            const Executor& executor, Handler handler) {
  using Socket = typename Protocol::socket::template rebind_executor<Executor>::other;
#ifdef _WIN32
  acceptor.async_accept(executor, [handler = std::move(handler)](boost::system::error_code ec, Socket socket) mutable {
    if (!ec) {
      auto handle = reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle()));
      ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    handler(ec, std::move(socket));
  });
#else
  acceptor.async_wait(boost::asio::socket_base::wait_read, [&acceptor, executor, handler = std::move(handler)](
                                                              boost::system::error_code ec) mutable {
    Socket socket(executor);
    if (ec) {
      handler(ec, std::move(socket));
      return;
    }
    // The listener is non-blocking (below), so a connection that vanished since the wait, or
    // that another accept took, only sends us back to waiting.
    if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
    int fd = ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && !ec) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR) {
        asyncAcceptUninherited(acceptor, executor, std::move(handler));
        return;
      }
      ec.assign(error, boost::asio::error::get_system_category());
    }
    if (!ec) {
      Protocol protocol = acceptor.local_endpoint(ec).protocol();
      if (!ec) socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
    handler(ec, std::move(socket));
  });
#endif
}

}  // namespace velon::net
