#pragma once
// A small HTTP/1.1 server: method-and-path routes, a limit for reading request headers, a
// bounded request body handed whole to the handler, one thread per request with a cap on open
// connections (in total and per client address), and graceful shutdown within a deadline that
// several servers can share.
//
// Beast and Asio stay in the .cpp: this header is included by components that only route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_start.h"
#include "net/http_client.h"

namespace velon::net {

// A bound, listening TCP socket. Move-only; closed when destroyed unless a server took it.
class TcpListener {
 public:
  TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // The port actually bound (the one chosen by the system when 0 was asked for).
  std::uint16_t port() const;
  // "127.0.0.1:20390", "[::1]:80".
  std::string address() const;
  bool valid() const { return impl_ != nullptr; }

  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> release();

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on host (an IP literal; empty for every local address) and port. Errors keep the
// platform code, so that isAddressInUse() finds a port taken by another process. A second
// listener on a port in use fails on Windows as well (the port is bound exclusively).
Result<TcpListener> listenTcp(std::string_view host, std::uint16_t port);

// "host:port" with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  HttpHeaders headers;
  // The body, at most the server's body limit; bodyTruncated when the client sent more (the
  // rest is never read, and the connection is closed after the answer).
  std::string body;
  bool bodyTruncated = false;
  std::string remoteAddress;  // "ip:port"
  // The client's IP address alone, an IPv4-mapped IPv6 address in its IPv4 form ("10.0.0.7").
  std::string remoteIp;
  // Ends when the client goes away or the server gives up on its requests at shutdown.
  Context context = Context::background();

  // The first header with this name (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// Runs on a thread of its own for each request; may block (watching request.context).
using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest& request)>;

// Plain-text answers: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the message and a line feed.
HttpServerResponse textResponse(int status, std::string_view message);

// Routes by exact method and path. An unknown path gets 404; a known path asked with another
// method gets 405 with an Allow header. A GET route also answers HEAD.
class HttpRouter {
 public:
  void handle(std::string method, std::string path, HttpHandler handler);
  HttpServerResponse serve(const HttpServerRequest& request) const;
  // A handler serving a copy of the routes as they are now.
  HttpHandler handler() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

inline constexpr std::chrono::seconds kDefaultReadHeaderTimeout{10};
inline constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kDefaultMaxConnections = 64;

// Why a client was turned away before any request of it was read or handled.
enum class HttpRefusal {
  SourceNotServed,    // acceptSource said no: closed at once
  SourceBusy,         // the address holds maxConnectionsPerSource connections: closed at once
  NoHandlerThread,    // no thread could be started for the request: answered 503
};
std::string_view refusalText(HttpRefusal refusal);

struct HttpServerOptions {
  // From the connection's start (or the end of the previous answer) to the end of the request
  // headers. Also bounds an idle kept-alive connection.
  std::chrono::milliseconds readHeaderTimeout = kDefaultReadHeaderTimeout;
  // For the body after the headers; a client that trickles it is cut off.
  std::chrono::milliseconds readBodyTimeout = kDefaultReadHeaderTimeout;
  // For writing one answer.
  std::chrono::milliseconds writeTimeout = kDefaultReadHeaderTimeout;
  // Headers larger than this get 431.
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  // Bytes of the body handed to the handler; the rest of a longer body is not read.
  std::size_t bodyLimit = 4096;
  // Open connections at most; further clients wait in the listen backlog until one ends.
  std::size_t maxConnections = kDefaultMaxConnections;
  // Open connections from one client address at most (0: no cap of its own); a further one is
  // closed at once, so that one host cannot hold every connection of the server.
  std::size_t maxConnectionsPerSource = 0;
  // Whether a client at this address (as remoteIp) is served at all; others are closed at
  // once. Empty: everyone.
  std::function<bool(std::string_view ip)> acceptSource;
  // Told of every client turned away (on the server's I/O thread: must not block). A host can
  // cause this at will, so whatever it logs must be bounded in rate.
  std::function<void(std::string_view ip, HttpRefusal why)> onRefused;
  // Starts the request threads; the system's when empty.
  ThreadStarter startThread;
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Closes everything still open and waits for handlers still running (they see their
  // request context end).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting on listener and returns at once; the server runs on the process's I/O
  // thread and on one thread per request. A server serves one listener once.
  Status Serve(TcpListener listener);

  // Serves one connection that is already open: a connected stream socket's handle (a file
  // descriptor or a SOCKET), whose client has the address ip. The server owns the handle from
  // the call on, also when it fails. The fuzz target of the server serves one end of a socket
  // pair this way, without a listener.
  Status ServeConnected(std::intptr_t handle, std::string ip);

  // Stops accepting and closes idle connections, lets requests in progress finish, and
  // returns when every connection has ended. When ctx ends first, every connection is closed
  // and every request context cancelled, and ctx's error is returned. Pass one deadline
  // context to several servers to shut them all down within it.
  Status Shutdown(const Context& ctx);

  // Connections open now (for tests and diagnostics).
  std::size_t openConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velon::net
