#pragma once
// velon-relay's server in this process on loopback, raw sockets that misbehave, and the
// tunnel library's relay clients as the good pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/region.h"
#include "server/server.h"
#include "tunnelnet/derp/client_session.h"
#include "tunnelnet_derp/relay_harness.h"

namespace velon::relay::testing {

using namespace std::chrono_literals;

class RunningServer {
 public:
  static std::unique_ptr<RunningServer> start(ServerOptions options) {
    options.listenHost = "127.0.0.1";
    options.region.hostName = "127.0.0.1";
    options.region.ipv4 = "127.0.0.1";
    options.region.port = 0;
    options.region.insecureForTests = true;
    // The figures on a port of their own, and more than one thread of each kind, so that
    // clients of one test are served by different threads.
    if (options.metricsListen == kDefaultMetricsListen) options.metricsListen = "127.0.0.1:0";
    if (options.threads == 0) options.threads = 2;
    auto server = Server::create(std::move(options));
    if (!server) {
      ADD_FAILURE() << server.error().text();
      return nullptr;
    }
    auto out = std::unique_ptr<RunningServer>(new RunningServer(std::move(*server)));
    out->thread_ = std::thread([s = out->server_.get()] { s->run(false); });
    return out;
  }
  ~RunningServer() { stopAndWait(); }

  Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  tunnelnet::derp::Region region() const { return regionFor(server_->region()); }
  std::uint64_t drops(DropReason reason) { return server_->metricsJson()["drops"][std::string(nameOf(reason))]; }
  Json metrics() { return server_->metricsJson(); }

  // The graceful stop, to its end.
  void stopAndWait() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

 private:
  explicit RunningServer(std::unique_ptr<Server> server) : server_(std::move(server)) {}
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Polls until the condition holds; false after the limit (generous: the machine is loaded).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    if (condition()) return true;
  }
  return condition();
}

class RawClient {
 public:
  // Connects to 127.0.0.1:port from the given loopback source address.
  explicit RawClient(std::uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::span<const std::uint8_t> bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool send(std::string_view text) {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Some bytes, or none at the end of the stream (or after 30 s).
  std::vector<std::uint8_t> receive() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }
  // Reads until the relay closes the connection; false when it stays open for 30 s.
  bool closedByPeer() {
    for (;;) {
      std::uint8_t buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
  // Upgrades and logs in with the tunnel library's client session.
  bool logIn(tunnelnet::derp::ClientSession& session) {
    for (int i = 0; i < 100 && !session.loggedIn(); ++i) {
      auto out = session.takeOutput();
      if (!out.empty() && !send(out)) return false;
      auto in = receive();
      if (in.empty() || !session.receive(in)) return false;
    }
    auto out = session.takeOutput();
    if (!out.empty()) send(out);
    return session.loggedIn();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace velon::relay::testing
