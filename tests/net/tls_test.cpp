// OpenSSL client against a local TLS server with a certificate made here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/http_client.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "self_signed.h"
#include "test_server.h"

namespace velon::net {
namespace {

using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

// Gives each test its own certificate and server. The certificate is trusted only in tests that
// call trustCertificate(), so the others see it as unknown.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two names are what the name check later compares against.
    auto pem = testrelay::makeSelfSignedCertificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(pem) << pem.error().text();
    pem_ = *pem;
    server_ = std::make_unique<TestHttpServer>(
        [](const TestRequest& request) {
          // 300 * 1024 is 307200 bytes. A TLS record carries at most 16384, so the body needs at
          // least 19 of them.
          if (request.target == "/big") return TestReply{.body = std::string(300 * 1024, 'b')};
          return TestReply{.body = "secure " + request.target};
        },
        pem_.certificate, pem_.privateKey);
  }

  // Trusts the test certificate the way the system store would (OpenSSL reads SSL_CERT_FILE).
  void trustCertificate() {
    // The port keeps the file names of servers running at the same time apart.
    certFile_ = std::filesystem::temp_directory_path() / ("velon-tls-test-" + std::to_string(server_->port()) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client reads it.
    std::ofstream(certFile_) << pem_.certificate;
    setenv("SSL_CERT_FILE", certFile_.c_str(), 1);
  }
  void TearDown() override {
    // The variable applies to the whole process and would otherwise make later tests trust a file
    // that is gone.
    unsetenv("SSL_CERT_FILE");
    // The path stays empty when the test never trusted the certificate.
    if (!certFile_.empty()) std::filesystem::remove(certFile_);
  }

  std::string url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) + std::string(path);
  }

  testrelay::CertificatePem pem_;
  std::unique_ptr<TestHttpServer> server_;
  std::filesystem::path certFile_;
};

Context deadline() { return Context::background().withTimeout(std::chrono::seconds(20)); }

TEST_F(TlsTest, InsecureModeAcceptsTheSelfSignedCertificate) {
  HttpClient client({.insecureForTests = true});
  auto response = client.get(deadline(), url("127.0.0.1", "/x"), 1 << 20);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->body, "secure /x");
  // Records larger than one TLS record, on the reused connection.
  auto big = client.get(deadline(), url("127.0.0.1", "/big"), 1 << 20);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body.size(), 300u * 1024);
  EXPECT_EQ(client.connectionsOpened(), 1);
}

// A default client verifies, and nothing has made this certificate trusted, so the request must
// fail in the handshake.
TEST_F(TlsTest, VerificationRefusesAnUntrustedCertificate) {
  HttpClient client;
  auto response = client.get(deadline(), url("127.0.0.1", "/x"), 1 << 20);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("certificate verify failed"), std::string::npos) << response.error().text();
}

TEST_F(TlsTest, VerificationChecksTheServerName) {
  trustCertificate();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    // A new client for each host forces a new handshake, and with it a new name check.
    HttpClient client;
    auto response = client.get(deadline(), url(host, "/named"), 1 << 20);
    ASSERT_TRUE(response) << host << ": " << response.error().text();
    EXPECT_EQ(response->body, "secure /named");
  }
  // The same trusted certificate under a name it does not carry.
  auto transport = dialTcp(deadline(), "127.0.0.1", server_->port());
  ASSERT_TRUE(transport) << transport.error().text();
  // The connection goes to the right server and the certificate is trusted, so only the expected
  // name, relay.example.net, can cause the refusal.
  auto tls = startTls(deadline(), std::move(*transport), TlsOptions{"relay.example.net", false});
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().text().find("certificate verify failed"), std::string::npos) << tls.error().text();
}

}  // namespace
}  // namespace velon::net
