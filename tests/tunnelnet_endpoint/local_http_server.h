#pragma once
// A loopback HTTP server for tests: answers every request with the status and body that the
// handler returns for its target, then closes the connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velon::tunnelnet::testing {

struct LocalResponse {
  int status = 200;
  std::string body;
};

class LocalHttpServer {
 public:
  using Handler = std::function<LocalResponse(const std::string& target)>;
  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& target) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace velon::tunnelnet::testing
