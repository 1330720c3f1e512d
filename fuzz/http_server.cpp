// Requests, byte for byte, into the HTTP server: one connection per input, served from one end
// of a local socket pair (no network socket, no listener), the input written to the other end.
// Once the server has been silent for a moment after the last byte, that end is half-closed
// (the server takes that as the client gone) and read until the server closes. Pipelined requests, bodies
// sized, chunked, cut short or too long, headers over the limit, "Expect: 100-continue".
// Whatever the server sends is a sequence of HTTP/1.1 answers.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/http_server.h"
#include "support.h"

using namespace velon;

namespace {

net::HttpServer& server() {
  static net::HttpServer* serving = [] {
    net::HttpRouter router;
    router.handle("GET", "/status", [](const net::HttpServerRequest&) { return net::textResponse(200, "ok"); });
    router.handle("POST", "/pair", [](const net::HttpServerRequest& request) {
      fuzz::check(request.body.size() <= 512, "a body within the limit reaches the handler");
      fuzz::check(request.path == request.target.substr(0, request.target.find('?')), "the path of the target");
      return net::textResponse(request.bodyTruncated ? 413 : 200, request.body);
    });
    net::HttpServerOptions options;
    options.bodyLimit = 512;
    options.maxHeaderBytes = 2048;
    options.maxConnectionsPerSource = 4;
    // Never destroyed: the server lives as long as the process.
    return new net::HttpServer(router.handler(), options);
  }();
  return *serving;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  fuzz::check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair");
  fuzz::check(server().ServeConnected(ends[0], "192.168.1.20").has_value(), "the server takes the connection");
  int client = ends[1];
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);

  std::string answer;
  std::size_t written = 0;
  bool halfClosed = false;
  char buffer[4096];
  bool ended = false;
  for (int idle = 0; !ended && idle < 100;) {
    bool sent = written == size;
    pollfd p{client, static_cast<short>(POLLIN | (sent ? 0 : POLLOUT)), 0};
    // The server answers at once: 5 ms of silence after the last byte means it waits for more;
    // a silent second after the half-close would be a hang.
    if (poll(&p, 1, sent && !halfClosed ? 5 : 10) == 0) {
      if (sent && !halfClosed) {
        shutdown(client, SHUT_WR);
        halfClosed = true;
      } else {
        ++idle;
      }
      continue;
    }
    idle = 0;
    if (p.revents & POLLOUT) {
      ssize_t n = send(client, data + written, size - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) written = size;  // the server closed its end
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) ended = true;
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(client);
  fuzz::check(ended, "the server ends the connection");
  fuzz::check(answer.empty() || answer.starts_with("HTTP/1.1 "), "the server answers in HTTP/1.1");
  return 0;
}
