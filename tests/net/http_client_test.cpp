/*
 * Exercises the HTTP client, and at the end the raw TCP stream, against an in-process loopback
 * server whose handler lambda turns a request into a reply. A test typically starts a server,
 * sends requests to urlOf(server, path) under a context with a deadline, asserts that a response
 * arrived and only then looks into it. Whether a connection was kept or dropped is read from
 * connectionsOpened(), so the number and order of requests within such a test matter. Handlers
 * that record what they saw lock a mutex and append to a string, which the test compares at the
 * end.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "net/tcp.h"
#include "test_server.h"

namespace velon::net {
namespace {

using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;

// 1 MiB, far above the small replies fetched with it, so truncation plays no part unless a test
// sets its own limit.
constexpr std::size_t kLimit = 1 << 20;

// The path is appended as it is, so it must start with a slash. Passing "localhost" as host
// reaches the same server under another name, which is how a redirect to a different host is
// staged.
std::string urlOf(const TestHttpServer& server, std::string_view path, std::string_view host = "127.0.0.1") {
  return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
}

// Each call starts its own 20 seconds, so requests in a loop do not eat into each other's time,
// and a stuck one becomes a failed assertion instead of a hung run.
Context shortDeadline() { return Context::background().withTimeout(std::chrono::seconds(20)); }

TEST(HttpClient, ReturnsStatusReasonHeadersAndBody) {
  TestHttpServer server([](const TestRequest& request) {
    if (request.target == "/hello") return TestReply{.body = "hi there", .headers = {{"X-Test", "yes"}}};
    return TestReply{.status = 404, .reason = "Nowhere", .body = "no"};
  });
  HttpClient client;
  auto ok = client.get(shortDeadline(), urlOf(server, "/hello"), kLimit);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusText(), "200 OK");
  EXPECT_EQ(ok->body, "hi there");
  // Sent as X-Test and looked up in lower case: the lookup must ignore case.
  ASSERT_NE(ok->header("x-test"), nullptr);
  EXPECT_EQ(*ok->header("x-test"), "yes");
  EXPECT_FALSE(ok->bodyTruncated);

  // A 404 is still a response, not an error. The unusual reason phrase shows that statusText()
  // uses what the server sent, not a built-in table.
  auto missing = client.get(shortDeadline(), urlOf(server, "/missing"), kLimit);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->statusText(), "404 Nowhere");
  EXPECT_EQ(missing->body, "no");
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  TestHttpServer server([](const TestRequest& request) {
    // /hop/N redirects to /hop/N-1 (relative), /hop/0 answers.
    int n = std::stoi(request.target.substr(5));
    if (n == 0) return TestReply{.body = "arrived"};
    // Odd steps answer 302 and even ones 307, so one chain covers both. From /hop/10 the Location
    // is just "9", which resolves against the current URL to /hop/9.
    return TestReply{.status = n % 2 ? 302 : 307, .headers = {{"Location", std::to_string(n - 1)}}};
  });
  HttpClient client;
  // /hop/10 takes exactly ten redirects to reach /hop/0, the most that is allowed; /hop/11 needs
  // one more and must fail.
  auto ten = client.get(shortDeadline(), urlOf(server, "/hop/10"), kLimit);
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, "arrived");
  // The response carries the URL that finally answered, not the one asked for.
  EXPECT_EQ(ten->url, urlOf(server, "/hop/0"));
  EXPECT_EQ(client.connectionsOpened(), 1);  // every hop on the same connection

  auto eleven = client.get(shortDeadline(), urlOf(server, "/hop/11"), kLimit);
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().text().find("stopped after 10 redirects"), std::string::npos) << eleven.error().text();
}

// Both redirects end at the same server and port; only the host name differs, so the name alone
// must decide whether Authorization is sent on.
TEST(HttpClient, KeepsCredentialsOnTheSameHostOnly) {
  std::string seen;
  std::mutex mutex;
  // The handler needs the server's own port, which exists only after construction. The pointer is
  // filled in before the first request is sent, so the handler does not meet it null.
  TestHttpServer* self = nullptr;
  TestHttpServer server([&](const TestRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target == "/same") return TestReply{.status = 302, .headers = {{"Location", "/check-same"}}};
    if (request.target == "/other") {
      return TestReply{.status = 302, .headers = {{"Location", urlOf(*self, "/check-other", "localhost")}}};
    }
    // Only the redirect targets get here, since /same and /other return earlier.
    seen += request.target + "=" + request.authorization + ";";
    return TestReply{};
  });
  self = &server;
  HttpClient client;
  for (const char* path : {"/same", "/other"}) {
    HttpRequest request;
    request.url = urlOf(server, path);
    request.headers = {{"Authorization", "Bearer secret"}};
    auto response = client.send(shortDeadline(), request, kLimit);
    ASSERT_TRUE(response) << response.error().text();
  }
  // The empty value after /check-other= shows that the request was made, but without the header.
  EXPECT_EQ(seen, "/check-same=Bearer secret;/check-other=;");
}

TEST(HttpClient, RefusesARedirectThatLeavesTlsAndKeepsCredentialsIntoIt) {
  std::string seen;
  std::mutex mutex;
  TestHttpServer* self = nullptr;
  TestHttpServer server([&](const TestRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target == "/to-http") {
      return TestReply{.status = 302, .headers = {{"Location", urlOf(*self, "/check-http")}}};
    }
    if (request.target == "/to-https") {
      std::string https = "https" + urlOf(*self, "/check-https").substr(4);
      return TestReply{.status = 302, .headers = {{"Location", https}}};
    }
    seen += request.target + "=" + request.authorization + ";";
    return TestReply{};
  });
  self = &server;
  // Both schemes reach the same plain server: what counts is which headers the client sends.
  HttpClient client(HttpClientOptions{.dial = [](const Context& ctx, const Url& url) {
    // Dials plain TCP whatever the scheme, so https URLs work here without a TLS server.
    return dialTcp(ctx, url.host, url.port);
  }});
  auto send = [&](const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}};
    return client.send(shortDeadline(), request, kLimit);
  };
  // What was asked for over TLS is not fetched in the clear, with or without credentials.
  const std::string https = "https" + urlOf(server, "/to-http").substr(4);
  auto left = send(https);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().text(), "GET " + https + ": refused a redirect from https to " + urlOf(server, "/check-http"));
  auto entered = send(urlOf(server, "/to-https"));
  ASSERT_TRUE(entered) << entered.error().text();
  // /check-http is absent, so the refusal came before any request went out in the clear. The step
  // up from http to https on the same host keeps its credentials.
  EXPECT_EQ(seen, "/check-https=Bearer secret;");
}

TEST(HttpClient, SkipsInterimResponses) {
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
  const std::string interims[] = {
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
  };
  for (const std::string& interim : interims) {
    SCOPED_TRACE(interim);
    TestHttpServer server([&](const TestRequest& request) {
      // The raw reply puts the interim and final responses on the wire together, so the client has
      // to find where each one ends.
      if (request.target == "/interim") return TestReply{.raw = interim + final};
      return TestReply{.body = "next"};
    });
    HttpClient client;
    auto response = client.get(shortDeadline(), urlOf(server, "/interim"), kLimit);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "final");
    // The kept connection carries the next request's own answer, not a left-over one.
    auto next = client.get(shortDeadline(), urlOf(server, "/next"), kLimit);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(client.connectionsOpened(), 1);
  }
}

TEST(HttpClient, NeverReusesAConnectionWhoseBodyEndedAtEof) {
  TestHttpServer server([](const TestRequest& request) {
    // With neither a Content-Length nor chunked framing, only the end of the connection marks the
    // end of this body.
    if (request.target == "/until-eof") return TestReply{.close = true, .raw = "HTTP/1.1 200 OK\r\n\r\nall of it"};
    return TestReply{.body = "posted"};
  });
  HttpClient client;
  auto first = client.get(shortDeadline(), urlOf(server, "/until-eof"), kLimit);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->body, "all of it");
  // A POST is not retried on a dead kept connection, so it fails if that one was kept.
  HttpRequest post{.method = "POST", .url = urlOf(server, "/post"), .body = "x"};
  auto second = client.send(shortDeadline(), post, kLimit);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "posted");
  EXPECT_EQ(client.connectionsOpened(), 2);
}

// The letters repeat every 23 bytes, from 'a' to 'w'. As 23 shares no factor with power-of-two
// buffer sizes, a lost or repeated block shifts the pattern and shows up in a comparison.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

TEST(HttpClient, KeepsAtMostTheBodyLimit) {
  TestHttpServer server([](const TestRequest& request) {
    if (request.target == "/large") return TestReply{.body = patterned(200 * 1024)};
    return TestReply{.body = std::string(10, 'x'), .chunked = request.target == "/chunked"};
  });
  struct Case {
    const char* path;
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  // A body exactly as long as the limit is whole; one byte less of limit makes it truncated.
  // SIZE_MAX would expose arithmetic such as limit + 1 wrapping round to 0.
  const Case cases[] = {
      {"/plain", 10, 10, false}, {"/plain", 9, 9, true},   {"/plain", 0, 0, true},
      {"/chunked", 10, 10, false}, {"/chunked", 4, 4, true}, {"/plain", 1000, 10, false},
      {"/large", 150 * 1024, 150 * 1024, true}, {"/large", 1 << 20, 200 * 1024, false},
      {"/large", SIZE_MAX, 200 * 1024, false},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    // Drops the connection kept from the previous case, so the count below starts with one that
    // this case has to open itself.
    client.closeIdle();
    int before = client.connectionsOpened();
    auto response = client.get(shortDeadline(), urlOf(server, c.path), c.limit);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body.size(), c.kept);
    EXPECT_EQ(response->bodyTruncated, c.truncated);
    if (std::string_view(c.path) == "/large") {
      EXPECT_EQ(response->body, patterned(c.kept));
    }
    // A body left unread makes the connection useless for the next request.
    auto next = client.get(shortDeadline(), urlOf(server, "/plain"), kLimit);
    ASSERT_TRUE(next) << next.error().text();
    // A whole body leaves its connection to the second request, making one; a truncated one forces
    // another, making two.
    EXPECT_EQ(client.connectionsOpened() - before, c.truncated ? 2 : 1);
  }
}

TEST(HttpClient, StopsAtTheDeadline) {
  TestHttpServer server([](const TestRequest&) { return TestReply{.hang = true}; });
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto response = client.get(Context::background().withTimeout(std::chrono::milliseconds(200)),
                             urlOf(server, "/slow"), kLimit);
  ASSERT_FALSE(response);
  EXPECT_TRUE(is(response.error(), kDeadlineExceeded)) << response.error().text();
  // Loose on purpose: it tells a 200 ms deadline from a hang without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, ReusesOneConnectionAndRecoversWhenTheServerDropsIt) {
  TestHttpServer server([](const TestRequest& request) {
    // Echoing the target ties each answer to its own request, so a mixed-up reply would be
    // noticed.
    return TestReply{.body = request.target, .close = request.target == "/last"};
  });
  HttpClient client;
  for (const char* path : {"/a", "/b", "/c"}) {
    auto response = client.get(shortDeadline(), urlOf(server, path), kLimit);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, path);
  }
  EXPECT_EQ(client.connectionsOpened(), 1);
  EXPECT_EQ(server.connectionsAccepted(), 1);

  // The server closes the idle connection; the next request retries on a fresh one.
  server.closeConnections();
  auto again = client.get(shortDeadline(), urlOf(server, "/d"), kLimit);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->body, "/d");
  EXPECT_EQ(client.connectionsOpened(), 2);

  // "Connection: close" from the server is honoured.
  ASSERT_TRUE(client.get(shortDeadline(), urlOf(server, "/last"), kLimit));
  ASSERT_TRUE(client.get(shortDeadline(), urlOf(server, "/e"), kLimit));
  // /last still travels on the second connection, and its close makes /e open the third.
  EXPECT_EQ(client.connectionsOpened(), 3);
}

TEST(HttpClient, ReportsRefusedConnections) {
  std::uint16_t port = 0;
  {
    // Lives just long enough to learn a port number; once it is destroyed nothing listens there
    // and the dial is refused.
    TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    port = gone.port();
  }
  HttpClient client;
  auto response = client.get(shortDeadline(), "http://127.0.0.1:" + std::to_string(port) + "/", kLimit);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << response.error().text();
}

TEST(TcpStream, CloseAndCancelWakeABlockedRead) {
  TestHttpServer server([](const TestRequest&) { return TestReply{.hang = true}; });
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    Context ctx = Context::background().withCancel();
    auto stream = dialTcp(ctx, "127.0.0.1", server.port());
    ASSERT_TRUE(stream) << stream.error().text();
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE((*stream)->writeAll(ctx, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
    std::thread stopper([&] {
      // Gives the main thread time to block in readSome, so the stop has to wake a waiting read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (cancel) {
        ctx.cancel();
      } else {
        (*stream)->close();
      }
    });
    std::uint8_t buffer[16];
    auto n = (*stream)->readSome(ctx, buffer);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // joinable thread ends the process.
    stopper.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(is(n.error(), cancel ? kCanceled : kClosed)) << n.error().text();
    // Once closed, the stream stays closed.
    EXPECT_FALSE((*stream)->readSome(Context::background(), buffer));
  }
}

}  // namespace
}  // namespace velon::net
