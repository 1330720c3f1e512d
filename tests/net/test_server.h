#pragma once
// A small HTTP server for the client tests: loopback, ephemeral port, one I/O thread, answers
// from a route function. Plain TCP everywhere; TLS with a given certificate on Linux.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velon::net::testing {

struct TestReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;   // close the connection after answering
  bool hang = false;    // never answer
  bool chunked = false;
  // Sent as it stands instead of a response built from the fields above (only close applies).
  std::string raw;
};

struct TestRequest {
  std::string method;
  std::string target;
  std::string authorization;  // the Authorization header, empty when absent
};

using TestRoute = std::function<TestReply(const TestRequest& request)>;

class TestHttpServer {
 public:
  explicit TestHttpServer(TestRoute route);
  // TLS with this certificate and key (PEM). Linux only.
  TestHttpServer(TestRoute route, const std::string& certificatePem, const std::string& privateKeyPem);
  ~TestHttpServer();

  std::uint16_t port() const;
  int connectionsAccepted() const;
  int requestsServed() const;
  // Closes every open connection from the server side (as servers do with idle ones).
  void closeConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::net::testing
