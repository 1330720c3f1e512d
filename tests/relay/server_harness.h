#pragma once
// velon-relay's server in this process on loopback, raw sockets that misbehave, and the
// tunnel library's relay clients as the good pair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "core/region.h"
#include "platform/test_hosts.h"
#include "self_signed.h"
#include "server/server.h"
#include "tunnelnet/derp/client_session.h"
#include "tunnelnet_derp/relay_harness.h"

namespace velon::relay::testing {

using namespace std::chrono_literals;

class RunningServer {
 public:
  static std::unique_ptr<RunningServer> start(ServerOptions options) {
    if (options.listenHost == "0.0.0.0") options.listenHost = "127.0.0.1";
    if (options.port == 443) options.port = 0;  // an ephemeral port unless a test names one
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
  // A server made with Server::create, run on a thread of its own.
  static std::unique_ptr<RunningServer> adopt(std::unique_ptr<Server> server) {
    auto out = std::unique_ptr<RunningServer>(new RunningServer(std::move(server)));
    out->thread_ = std::thread([s = out->server_.get()] { s->run(false); });
    return out;
  }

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

class CertificateFiles {
 public:
  CertificateFiles() : dir_(std::filesystem::temp_directory_path() / ("velon-relay-test-" + toHex(*randomBytes(6)))) {
    std::filesystem::create_directories(dir_);
    renew();
  }
  ~CertificateFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A new certificate and key in the same files.
  void renew() {
    auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
    ASSERT_TRUE(pem);
    certificate = pem->certificate;
    ASSERT_TRUE(writeFile(cert(), pem->certificate, 0644));
    ASSERT_TRUE(writeFile(key(), pem->privateKey, 0600));
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }
  std::string certificate;

 private:
  std::filesystem::path dir_;
};

// The certificate a TLS client is shown on a new connection, as PEM.
inline std::string servedCertificate(std::uint16_t port) {
  RawClient raw(port);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), raw.fd());
  if (SSL_connect(ssl.get()) != 1) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A relay client over TLS by hand: logs in, then can vanish with a reset.
class TlsRawClient {
 public:
  explicit TlsRawClient(std::uint16_t port) : raw_(port), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    SSL_set_fd(ssl_, raw_.fd());
  }
  ~TlsRawClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool logIn(const tunnelnet::NodePrivateKey& key) {
    tunnelnet::derp::ClientSession session(key, "127.0.0.1", false);
    return logIn(session);
  }
  bool logIn(tunnelnet::derp::ClientSession& session) {
    if (SSL_connect(ssl_) != 1) return false;
    std::vector<std::uint8_t> buffer(16 * 1024);
    while (!session.loggedIn()) {
      auto out = session.takeOutput();
      if (!out.empty() && SSL_write(ssl_, out.data(), static_cast<int>(out.size())) <= 0) return false;
      int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0 || !session.receive(std::span(buffer.data(), static_cast<std::size_t>(n)))) return false;
    }
    return true;
  }
  bool write(std::span<const std::uint8_t> bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Some bytes, or none once the connection has ended (or after 30 s).
  std::vector<std::uint8_t> read() {
    std::vector<std::uint8_t> buffer(16 * 1024);
    int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }
  // Everything the relay sends until it closes the connection.
  std::vector<std::uint8_t> readToEnd() {
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[4096];
    for (int n; (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
    return all;
  }
  // Closes with a reset: the relay's next write to it fails.
  void vanish() {
    linger hard{1, 0};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(raw_.fd(), SHUT_RDWR);
  }

 private:
  RawClient raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

using tunnelnet::derp::testing::startTestClient;
using tunnelnet::derp::testing::TestClient;
using tunnelnet::derp::testing::textBytes;
using tunnelnet::derp::testing::within;

// Servers on loopback inside the test namespace, and the tunnel library's clients as the good pair.
class RelayServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testhosts::insideTestNamespace()) GTEST_SKIP() << "needs the private test network namespace";
  }

  std::unique_ptr<RunningServer> startServer(ServerOptions options = {}, bool tls = false) {
    if (tls) {
      options.certFile = certs_.cert();
      options.keyFile = certs_.key();
    }
    return RunningServer::start(std::move(options));
  }

  TestClient client(const RunningServer& server, bool plain) {
    auto c = startTestClient(server.region(), plain);
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->client->waitConnected(within()));
    return std::move(*c);
  }

  // One packet each way between a and b.
  void exchange(TestClient& a, TestClient& b, const std::string& label) {
    SCOPED_TRACE(label);
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      std::size_t before = to->inbox->packetCount();
      auto text = textBytes(label + " " + toHex(*randomBytes(4)));
      ASSERT_TRUE(eventually([&] { return from->client->send(to->key.publicKey(), text).has_value(); }));
      auto got = to->inbox->packets(before + 1);
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().packet, text);
      EXPECT_EQ(got.back().peer, from->key.publicKey());
    }
  }

  CertificateFiles certs_;
};

}  // namespace velon::relay::testing
