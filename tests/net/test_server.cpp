/*
 * Sets up the plain TCP server and shuts it down for both kinds. Session state belongs to the I/O
 * thread, so the destructor and closeConnections post their work there and wait for it.
 */
#include "test_server_impl.h"

namespace velon::net::testing {

TestHttpServer::TestHttpServer(TestRoute route) : impl_(std::make_unique<Impl>(std::move(route))) {
  // Captures a raw pointer, since the function is stored inside the object it points to.
  impl_->startSession = [impl = impl_.get()](tcp::socket socket) {
    auto session = std::make_shared<TestSession<tcp::socket>>(*impl, std::move(socket));
    startTestSession(*impl, session);
    session->run();
  };
  // Comes last: a connection may call startSession as soon as the thread runs.
  impl_->listen();
}

TestHttpServer::~TestHttpServer() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) s->shut();
    }
    impl_->hanging.clear();
    done.set_value();
  });
  // Waits before stop(), which could otherwise leave the posted job unrun.
  done.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int TestHttpServer::connectionsAccepted() const { return impl_->accepted; }
int TestHttpServer::requestsServed() const { return impl_->served; }

void TestHttpServer::closeConnections() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    for (auto& w : impl_->sessions) {
      if (auto s = w.lock()) s->shut();
    }
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace velon::net::testing
