/*
 * Serves HTTP over loopback from a single thread, one connection after another. The constructor
 * has the listener open before the thread starts, so the port is known and clients can queue once
 * it returns. The thread reads up to the blank line that ends the headers, passes the target to
 * the handler and writes the reply. The destructor sets a flag, wakes the accept and joins.
 */
#include "tunnelnet_endpoint/local_http_server.h"

#include <atomic>

#include "net/asio.h"

namespace velon::tunnelnet::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LocalHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::atomic<bool> stopping{false};
};

LocalHttpServer::LocalHttpServer(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Port 0 lets the system pick a free one, read back after the bind.
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(where.protocol());
  state_->acceptor.bind(where);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  thread_ = std::thread([state = state_] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(state->io);
      state->acceptor.accept(socket, ec);
      if (ec || state->stopping) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        request.append(buffer, n);
      }
      if (ec) continue;
      auto start = request.find(' ');
      auto end = request.find(' ', start + 1);
      // For "GET /big HTTP/1.1" the spaces are at 3 and 8, so this takes 4 characters from
      // position 4: "/big".
      LocalResponse response = state->handler(request.substr(start + 1, end - start - 1));
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        (response.status == 200 ? "OK" : response.status == 404 ? "Not Found" : "Error") +
                        "\r\nContent-Length: " + std::to_string(response.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + response.body;
      asio::write(socket, asio::buffer(out), ec);
    }
  });
}

LocalHttpServer::~LocalHttpServer() {
  // Set before the connection below, because the thread looks at the flag once accept returns.
  state_->stopping = true;
  // Wake the blocking accept by connecting once.
  boost::system::error_code ec;
  tcp::socket poke(state_->io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

std::string LocalHttpServer::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

}  // namespace velon::tunnelnet::testing
