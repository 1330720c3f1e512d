/*
 * The server core shared by the plain and TLS variants. A constructor sets startSession and then
 * calls listen(), which starts the accept loop on one I/O thread. Each session reads a request,
 * asks the route for a reply, writes it and reads again until an error or a close. Pending
 * handlers own their session, while the server keeps weak references for shutting them down.
 */
#pragma once

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "net/asio.h"
#include "test_server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

namespace velon::net::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Hides the stream type, so that plain and TLS sessions fit in one list.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void shut() = 0;
};

struct TestHttpServer::Impl {
  explicit Impl(TestRoute r) : route(std::move(r)) {}
  TestRoute route;
  // Declared before the acceptor, which is constructed from it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Atomic because tests read the counters while the I/O thread raises them.
  std::atomic<int> accepted{0};
  std::atomic<int> served{0};
  std::vector<std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<SessionBase>> hanging;  // kept alive without an answer
  std::function<void(tcp::socket)> startSession;

  void listen() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    // Queued before the thread starts, since io.run() returns at once when there is no work.
    accept();
    thread = std::thread([this] { io.run(); });
  }

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      // Closing the acceptor ends up here too and stops the loop.
      if (ec) return;
      ++accepted;
      startSession(std::move(socket));
      accept();
    });
  }
};

template <class S>
class TestSession final : public SessionBase, public std::enable_shared_from_this<TestSession<S>> {
 public:
  TestSession(TestHttpServer::Impl& server, S stream) : server_(server), stream_(std::move(stream)) {}
  S& stream() { return stream_; }

  void run() {
    // Cleared so that fields of the previous request do not carry over. The buffer is kept, as it
    // may already hold bytes of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->shut();
      self->answer();
    });
  }

  void shut() override {
    error_code ignored;
    // Goes to the TCP socket beneath any TLS layer, so the peer sees the connection end without a
    // TLS goodbye.
    auto& socket = boost::beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  void answer() {
    TestRequest request{std::string(request_.method_string()), std::string(request_.target()),
                        std::string(request_[http::field::authorization])};
    // Runs on the only I/O thread: a route that blocks holds up the other connections as well.
    TestReply reply = server_.route(request);
    ++server_.served;
    if (reply.hang) {
      server_.hanging.push_back(this->shared_from_this());
      return;
    }
    if (!reply.raw.empty()) {
      // The write only points at these bytes, so the handler shares ownership until it completes.
      auto raw = std::make_shared<std::string>(std::move(reply.raw));
      bool close = reply.close;
      asio::async_write(stream_, asio::buffer(*raw), [self = this->shared_from_this(), raw, close](error_code ec, std::size_t) {
        if (ec || close) return self->shut();
        self->run();
      });
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(static_cast<unsigned>(reply.status));
    if (!reply.reason.empty()) response->reason(reply.reason);
    // set() replaces, so a header name given twice keeps its last value.
    for (const auto& [k, v] : reply.headers) response->set(k, v);
    response->body() = reply.body;
    response->keep_alive(!reply.close && request_.keep_alive());
    if (reply.chunked) {
      response->chunked(true);
    } else {
      // Sets Content-Length from the body, which therefore has to be filled in first.
      response->prepare_payload();
    }
    bool close = !response->keep_alive();
    http::async_write(stream_, *response, [self = this->shared_from_this(), response, close](error_code ec, std::size_t) {
      if (ec || close) return self->shut();
      self->run();
    });
  }

  TestHttpServer::Impl& server_;
  S stream_;
  boost::beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

template <class S>
void startTestSession(TestHttpServer::Impl& impl, std::shared_ptr<TestSession<S>> session) {
  // Drops finished sessions on each new connection, so the list does not keep growing.
  std::erase_if(impl.sessions, [](const auto& w) { return w.expired(); });
  impl.sessions.push_back(session);
}

}  // namespace velon::net::testing
