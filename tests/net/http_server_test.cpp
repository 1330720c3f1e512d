/*
 * Tests the HTTP server, its router and the JSON body reader, mostly over real loopback
 * connections. Running puts a server on a port the system picks; tests then talk to it through
 * HttpClient, or through raw bytes where the exact wire form, an early close or the source address
 * matters. Gate holds handlers inside a request so that shutdowns and vanished clients can be
 * staged, and Refusals collects the connections and requests turned away. Both are captured by
 * pointer in callbacks the server runs, so a test declares them before its server and they are
 * destroyed after it.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/http_server_json.h"
#include "net/tcp.h"
#include "platform/socket.h"
#include "support/thread_limit.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace velon::net {
namespace {

using namespace std::chrono_literals;

// The clock starts at the call, so a context kept in a variable is shared by everything done with
// it, while one built in an argument list serves that request alone.
Context deadline(std::chrono::milliseconds d = 20s) { return Context::background().withTimeout(d); }

// A server on an ephemeral loopback port.
struct Running {
  // Listening happens before the constructor returns, so a test can connect straight away. The
  // checks are EXPECT because ASSERT returns from the function, which a constructor does not
  // allow.
  explicit Running(HttpHandler handler, HttpServerOptions options = {})
      : server(std::make_unique<HttpServer>(std::move(handler), options)) {
    auto listener = listenTcp("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().text();
    // Port 0 asked the system for a free port. The actual number has to be read here, before the
    // listener is moved into Serve.
    port = listener->port();
    auto served = server->Serve(std::move(*listener));
    EXPECT_TRUE(served) << served.error().text();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// Sends raw bytes and reads until the server closes (or the deadline passes).
std::string exchangeRaw(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit = 10s) {
  // One context covers the dial, the write and all reads, so limit bounds the whole exchange.
  Context ctx = deadline(limit);
  auto stream = dialTcp(ctx, "127.0.0.1", port);
  // Failures come back as text, so the caller's comparison fails and prints the reason.
  if (!stream) return "dial failed: " + stream.error().text();
  // Empty input connects and sends nothing, which is how a silent client is played.
  if (!bytes.empty()) {
    auto written = (*stream)->writeAll(ctx, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!written) return "write failed: " + written.error().text();
  }
  std::string received;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = (*stream)->readSome(ctx, buffer);
    // A close by the server and a passed deadline both end the loop here. Callers that care which
    // it was must measure the time.
    if (!n) break;
    received.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return received;
}

// /items has no GET on purpose, which makes it the example of a known path with the wrong method.
// textResponse ends the body with a newline, so "fine" is sent as "fine\n", five bytes.
HttpRouter sampleRouter() {
  HttpRouter router;
  router.handle("GET", "/status", [](const HttpServerRequest&) { return textResponse(200, "fine"); });
  router.handle("POST", "/items", [](const HttpServerRequest& r) { return textResponse(200, "got " + r.body); });
  router.handle("DELETE", "/items", [](const HttpServerRequest&) { return textResponse(200, "gone"); });
  return router;
}

// Calls the router directly, without a server. The body for HEAD is therefore still present here;
// leaving it out is checked on the wire in a later test.
TEST(HttpRouter, AnswersRoutesAndTheUsualRefusals) {
  HttpRouter router = sampleRouter();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;  // expected Allow header, empty when none
  };
  // An unknown path gives 404, a known one with another method gives 405 with an Allow header.
  // That list is sorted and names HEAD wherever GET is registered. A trailing slash makes a
  // different path.
  const Case cases[] = {
      {"GET", "/status", 200, "fine\n", ""},
      {"GET", "/status?x=1", 200, "fine\n", ""},
      {"HEAD", "/status", 200, "fine\n", ""},
      {"POST", "/items", 200, "got \n", ""},
      {"GET", "/nowhere", 404, "404 page not found\n", ""},
      {"GET", "/status/", 404, "404 page not found\n", ""},
      {"POST", "/status", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/items", 405, "Method Not Allowed\n", "DELETE, POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpServerRequest request;
    request.method = c.method;
    request.target = c.target;
    // For "/status?x=1" the mark is at 7, so the path is "/status". Without a mark find returns
    // npos and substr keeps the whole target.
    request.path = c.target.substr(0, c.target.find('?'));
    HttpServerResponse response = router.serve(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Stays null when there is no Allow header, which tells a missing header from an empty one.
    const std::string* allow = nullptr;
    for (const auto& [name, value] : response.headers) {
      if (name == "Allow") allow = &value;
    }
    if (c.allow.empty()) {
      EXPECT_EQ(allow, nullptr);
    } else {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allow);
    }
  }
}

TEST(HttpServer, ServesRoutesOverTheWireAndKeepsTheConnection) {
  Running running(sampleRouter().handler());
  HttpClient client;
  auto ok = client.get(deadline(), running.url("/status"), 1024);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "fine\n");
  ASSERT_NE(ok->header("Content-Type"), nullptr);
  EXPECT_EQ(*ok->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*ok->header("X-Content-Type-Options"), "nosniff");

  auto refused = client.send(deadline(), {.method = "PUT", .url = running.url("/items"), .body = "x"}, 1024);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 405);
  ASSERT_NE(refused->header("Allow"), nullptr);
  EXPECT_EQ(*refused->header("Allow"), "DELETE, POST");

  auto missing = client.get(deadline(), running.url("/missing"), 1024);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  // The 200, the 405 and the 404 all used one connection, so a refusal does not cost the client
  // its connection.
  EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST(HttpServer, HeadAnswersCarryTheLengthButNoBody) {
  Running running(sampleRouter().handler());
  std::string answer = exchangeRaw(running.port, "HEAD /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Five is the length of "fine\n", the body a GET would have received.
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
  // The answer stops at the blank line after the headers, so no body followed.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST(HttpServer, MalformedRequestsGet400AndTheServerGoesOn) {
  Running running(sampleRouter().handler());
  // Covers the request line, header syntax, lengths and chunk sizes. Two differing Content-Length
  // values are refused because the end of the body would be ambiguous. The last case passes its
  // length, 24, because the NUL inside would otherwise cut the string short after "GET /st".
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /status FTP/1.1\r\n\r\n",
      "GET /status HTTP/1.1\r\nNo colon here\r\n\r\n",
      "POST /items HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
      "POST /items HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
      std::string("GET /st\0tus HTTP/1.1\r\n\r\n", 24),
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    std::string answer = exchangeRaw(running.port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  HttpClient client;
  // A new client after all the bad requests shows that the harm stayed within their own
  // connections.
  auto ok = client.get(deadline(), running.url("/status"), 1024);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpServer, OversizedHeadersGet431) {
  HttpServerOptions options;
  options.maxHeaderBytes = 1024;
  Running running(sampleRouter().handler(), options);
  // The 2000-byte value alone exceeds the 1024 allowed, whatever else is counted.
  std::string request = "GET /status HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
  std::string answer = exchangeRaw(running.port, request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
}

TEST(HttpServer, ClosesConnectionsThatDoNotFinishTheirHeadersInTime) {
  HttpServerOptions options;
  options.readHeaderTimeout = 200ms;
  Running running(sampleRouter().handler(), options);
  // The first client says nothing at all; the second sends whole header lines but not the blank
  // line that ends them.
  for (std::string_view partial : {"", "GET /status HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(std::string(partial));
    auto started = std::chrono::steady_clock::now();
    // The client waits far longer than the limit: the server must be the one that ends it.
    std::string answer = exchangeRaw(running.port, partial, 15s);
    // The server closes without sending any status.
    EXPECT_EQ(answer, "");
    // Had the client's own deadline ended the read, about 15 seconds would have passed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  // The timed-out connections no longer count as open, so they do not use up the connection cap.
  EXPECT_EQ(running.server->openConnections(), 0u);
}

TEST(HttpServer, HandsTheBodyUpToTheLimitAndClosesAfterALongerOne) {
  HttpServerOptions options;
  options.bodyLimit = 16;
  Running running(
      [](const HttpServerRequest& r) {
        // Puts the size, the truncation flag and the bytes into the answer, so a single comparison
        // checks all that the handler was given.
        return textResponse(200, std::to_string(r.body.size()) + (r.bodyTruncated ? " cut " : " whole ") + r.body);
      },
      options);
  // closes says whether the connection must end after the answer. It does when part of the body
  // was left out, since the next request could not be told from the remaining bytes.
  struct Case {
    std::string name, request, answer;
    bool closes;
  };
  const std::string exact(16, 'e');
  const std::string longer(5000, 'l');
  const Case cases[] = {
      {"no body", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "0 whole \n", false},
      {"exactly the limit", "POST /x HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + exact, "16 whole " + exact + "\n", false},
      {"one byte more", "POST /x HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + exact + "z", "16 cut " + exact + "\n", true},
      {"much more", "POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + longer, "16 cut " + longer.substr(0, 16) + "\n",
       true},
      {"chunked, exactly the limit",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\neeeeeeee\r\n8\r\neeeeeeee\r\n0\r\n\r\n",
       "16 whole " + exact + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request on the same connection is answered only when the first did not close it.
    std::string answer = exchangeRaw(running.port, c.request + "GET /again HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Matching the length, the blank line and the body together pins the first answer down
    // exactly, and gives the position from which to look for the second.
    std::string firstBody = "Content-Length: " + std::to_string(c.answer.size()) + "\r\n\r\n" + c.answer;
    EXPECT_NE(answer.find(firstBody), std::string::npos) << answer;
    // The second request has no body, so its answer is "0 whole \n". The search starts behind the
    // first answer because in the "no body" case that one has the same text.
    EXPECT_EQ(answer.find("0 whole \n", answer.find(firstBody) + firstBody.size()) != std::string::npos, !c.closes)
        << answer;
  }
}

TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  Running running([](const HttpServerRequest& r) { return textResponse(200, r.body); });
  Context ctx = deadline();
  auto stream = dialTcp(ctx, "127.0.0.1", running.port);
  ASSERT_TRUE(stream) << stream.error().text();
  // Only the head is sent. A server that waited for the four bytes before replying would leave
  // both sides waiting.
  std::string head = "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*stream)->writeAll(ctx, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
  std::uint8_t buffer[256];
  auto n = (*stream)->readSome(ctx, buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body goes out only after the interim answer has arrived; Connection: close in the head
  // then lets the loop below end.
  ASSERT_TRUE((*stream)->writeAll(ctx, {reinterpret_cast<const std::uint8_t*>("ping"), 4}));
  std::string rest;
  while (auto m = (*stream)->readSome(ctx, buffer)) rest.append(reinterpret_cast<char*>(buffer), *m);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK")) << rest;
  EXPECT_TRUE(rest.ends_with("ping\n")) << rest;
}

TEST(HttpServer, AHandlerThatThrowsGets500AndTheServerGoesOn) {
  Running running([](const HttpServerRequest& r) -> HttpServerResponse {
    // The exception leaves the handler on the server's side; it must become an answer there
    // instead of ending the process, and the next request must still be served.
    if (r.path == "/boom") throw std::runtime_error("boom");
    return textResponse(200, "ok");
  });
  HttpClient client;
  auto boom = client.get(deadline(), running.url("/boom"), 1024);
  ASSERT_TRUE(boom) << boom.error().text();
  EXPECT_EQ(boom->status, 500);
  auto ok = client.get(deadline(), running.url("/fine"), 1024);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
}

// A handler that blocks until released or until its request context ends, and tells which.
struct Gate {
  // Guards the three fields below, which handlers and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  // Only ever grows, so waitEntered(n) also succeeds when more than n handlers have come in.
  int entered = 0;
  bool released = false;
  // Counts handlers whose context had ended when they woke, even if the gate was released as well.
  int sawContextEnd = 0;

  // Captures this, so the gate must outlive the server that runs the handler.
  HttpHandler handler() {
    return [this](const HttpServerRequest& r) {
      {
        std::lock_guard lock(mutex);
        ++entered;
      }
      changed.notify_all();
      // The wait below cannot see the context end by itself, so this callback wakes it. Taking the
      // mutex first keeps the notification from falling between the handler's check and its sleep,
      // where it would be lost.
      DoneRegistration wake = r.context.onDone([this] {
        std::lock_guard lock(mutex);
        changed.notify_all();
      });
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released || r.context.done(); });
        if (r.context.done()) ++sawContextEnd;
      }
      // Wakes a test in waitContextEnds once the count has been updated.
      changed.notify_all();
      return textResponse(200, "released");
    };
  }
  // Gives up after 10 seconds and returns false, so a handler that never starts fails the test
  // instead of hanging it.
  bool waitEntered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  bool waitContextEnds(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return sawContextEnd >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

TEST(HttpServer, TellsTheHandlerWhenTheClientGoesAway) {
  Gate gate;
  Running running(gate.handler());
  {
    Context ctx = deadline();
    auto stream = dialTcp(ctx, "127.0.0.1", running.port);
    ASSERT_TRUE(stream) << stream.error().text();
    std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE((*stream)->writeAll(ctx, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
    // Leaves only once the handler is blocked, so the close hits a running request and not one
    // still being read.
    ASSERT_TRUE(gate.waitEntered(1));
  }  // the client closes here
  // This test never releases the gate: the handler can return only because its context ended.
  EXPECT_TRUE(gate.waitContextEnds(1));
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinishAndClosesIdleConnections) {
  Gate gate;
  Running running(gate.handler());
  // An idle connection, which a shutdown closes at once.
  Context idleCtx = deadline();
  auto idle = dialTcp(idleCtx, "127.0.0.1", running.port);
  ASSERT_TRUE(idle) << idle.error().text();

  // The slow request needs its own thread, as this one has to call Shutdown meanwhile. A failing
  // ASSERT in the lambda leaves only the lambda.
  std::thread client([&] {
    HttpClient http;
    auto answer = http.get(deadline(), running.url("/slow"), 1024);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, "released\n");
  });
  // Shutdown must find the request already running; otherwise it could refuse it instead of
  // waiting for it.
  ASSERT_TRUE(gate.waitEntered(1));
  // Releases the gate a little later, so that Shutdown has a handler to wait for. It needs a
  // thread because Shutdown blocks this one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    gate.release();
  });
  auto shut = running.server->Shutdown(deadline(10s));
  EXPECT_TRUE(shut) << shut.error().text();
  releaser.join();
  client.join();
  std::uint8_t byte;
  EXPECT_FALSE((*idle)->readSome(idleCtx, {&byte, 1}));  // closed by the server, not timed out
  // The context is still live, so the failed read above was the server's close.
  EXPECT_FALSE(idleCtx.done());
  // The running request was allowed to finish: its context did not end during the shutdown.
  EXPECT_EQ(gate.sawContextEnd, 0);

  // Nothing is accepted any more.
  HttpClient http;
  auto late = http.get(deadline(2s), running.url("/late"), 1024);
  EXPECT_FALSE(late);
}

TEST(HttpServer, ShutdownOfSeveralServersEndsAtOneSharedDeadline) {
  // One gate serves both servers, so the two handlers add up in the same counters.
  Gate gate;
  Running first(gate.handler());
  Running second(gate.handler());
  std::vector<std::thread> clients;
  for (std::uint16_t port : {first.port, second.port}) {
    // port is copied because the thread outlives this pass of the loop.
    clients.emplace_back([port] {
      HttpClient http;
      // The answer may or may not arrive: the server gives up on the request.
      (void)http.get(deadline(), "http://127.0.0.1:" + std::to_string(port) + "/stuck", 1024);
    });
  }
  ASSERT_TRUE(gate.waitEntered(2));
  auto started = std::chrono::steady_clock::now();
  // The first Shutdown uses up the 300 ms waiting for its stuck handler; the second then starts
  // with the deadline already passed and must give up at once.
  Context shared = Context::background().withTimeout(300ms);
  auto a = first.server->Shutdown(shared);
  auto b = second.server->Shutdown(shared);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(a);
  EXPECT_TRUE(is(a.error(), kDeadlineExceeded));
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), kDeadlineExceeded));
  EXPECT_LT(took, 5s);  // both within the one deadline, not one deadline each in sequence
  EXPECT_TRUE(gate.waitContextEnds(2));  // the stuck handlers were told to give up
  // The gate is never released, so the clients get away because the servers abandon their
  // requests.
  for (auto& t : clients) t.join();
}

TEST(HttpServer, ConnectionsBeyondTheCapWaitForOneToEnd) {
  HttpServerOptions options;
  options.maxConnections = 2;
  Running running([](const HttpServerRequest&) { return textResponse(200, "ok"); }, options);
  Context ctx = deadline();
  auto a = dialTcp(ctx, "127.0.0.1", running.port);
  auto b = dialTcp(ctx, "127.0.0.1", running.port);
  ASSERT_TRUE(a && b);
  // Atomic because the third client's thread writes it while this one reads it.
  std::atomic<bool> answered{false};
  std::thread third([&] {
    HttpClient http;
    auto answer = http.get(deadline(), running.url("/third"), 1024);
    answered = answer && answer->status == 200;
  });
  // The third connection waits in the backlog while two are open and idle.
  std::this_thread::sleep_for(300ms);
  // The system may complete the connection by itself, so connecting proves nothing; what counts is
  // that no answer has come.
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(running.server->openConnections(), 2u);
  (*a)->close();
  // Returns once the slot freed by closing a lets the waiting connection in.
  third.join();
  EXPECT_TRUE(answered.load());
}

// A connection from a chosen loopback address (the whole of 127.0.0.0/8 is this computer's).
std::optional<platform::Socket> connectFrom(const platform::Ipv4& from, std::uint16_t port) {
  // Uses a bare socket because the source address has to be set before connecting. Port 0 in the
  // bind fixes the address and leaves the port to the system.
  auto s = platform::openSocket4(platform::SocketKind::Stream);
  if (!s || !platform::bindSocket(*s, {from, 0})) return std::nullopt;
  if (!platform::connectSocket(*s, {platform::kLoopbackIpv4, port})) return std::nullopt;
  return std::move(*s);
}

// Sends a GET from that address and returns what comes back until the server closes: empty
// when it closed without a word.
std::string getFrom(const platform::Ipv4& from, std::uint16_t port) {
  auto s = connectFrom(from, port);
  if (!s) return "connect failed";
  std::string request = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A server that turns the address away may close before the request is out, so a failed send
  // gives the same empty result as a close without an answer.
  if (!platform::sendAll(*s, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) return "";
  (void)platform::setReceiveTimeout(*s, 10s);
  std::string received;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = platform::receive(*s, buffer);
    // Zero bytes is an orderly close; an error, including the 10 second timeout, ends the loop as
    // well.
    if (!n || *n == 0) break;
    received.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return received;
}

// Records the clients a server turned away.
struct Refusals {
  std::mutex mutex;
  std::vector<std::pair<std::string, HttpRefusal>> seen;
  // The result captures this, so the object must outlive the server. The address is copied into a
  // string because the view is not guaranteed to stay valid after the call.
  std::function<void(std::string_view, HttpRefusal)> callback() {
    return [this](std::string_view ip, HttpRefusal why) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::string(ip), why);
    };
  }
  // Returns a copy made under the lock, so the test can look through it while the server may still
  // be adding entries.
  std::vector<std::pair<std::string, HttpRefusal>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Answers with the address the server believes the client has, which lets a test see both that it
// was served and as whom.
HttpHandler whoAsks() {
  return [](const HttpServerRequest& r) { return textResponse(200, "from " + r.remoteIp); };
}

// A second address on this same computer, which the server sees as another host.
const platform::Ipv4 kOtherLoopback{127, 0, 0, 2};

// One host holding idle connections has its share; another host is still served.
TEST(HttpServer, ConnectionsBeyondOneAddressesShareAreClosedAtOnce) {
  Refusals refusals;
  HttpServerOptions options;
  options.maxConnectionsPerSource = 2;
  options.onRefused = refusals.callback();
  Running running(whoAsks(), options);

  // a and b send nothing; by staying open they fill the share of two for 127.0.0.1.
  auto a = connectFrom(platform::kLoopbackIpv4, running.port);
  auto b = connectFrom(platform::kLoopbackIpv4, running.port);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(getFrom(platform::kLoopbackIpv4, running.port), "");
  EXPECT_NE(getFrom(kOtherLoopback, running.port).find("\r\n\r\nfrom 127.0.0.2\n"), std::string::npos);
  a.reset();  // its slot comes free once the server has seen it close
  for (auto until = std::chrono::steady_clock::now() + 10s;
       running.server->openConnections() > 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  std::string again = getFrom(platform::kLoopbackIpv4, running.port);
  EXPECT_NE(again.find("\r\n\r\nfrom 127.0.0.1\n"), std::string::npos) << again;
  auto refused = refusals.all();
  ASSERT_GE(refused.size(), 1u);
  // The address and the reason are both reported, so a full share can be told from an address that
  // is not served at all.
  EXPECT_EQ(refused[0], std::make_pair(std::string("127.0.0.1"), HttpRefusal::SourceBusy));
}

TEST(HttpServer, AddressesItDoesNotServeAreClosedAtOnce) {
  Refusals refusals;
  HttpServerOptions options;
  options.acceptSource = [](std::string_view ip) { return ip != "127.0.0.2"; };
  options.onRefused = refusals.callback();
  Running running(whoAsks(), options);
  EXPECT_EQ(getFrom(kOtherLoopback, running.port), "");
  EXPECT_NE(getFrom(platform::kLoopbackIpv4, running.port).find("from 127.0.0.1"), std::string::npos);
  // Exactly one entry: the served address left no trace among the refusals.
  EXPECT_EQ(refusals.all(), (std::vector<std::pair<std::string, HttpRefusal>>{{"127.0.0.2", HttpRefusal::SourceNotServed}}));
}

#ifndef _WIN32
// Sends request over one end of a socket pair whose other end the server was handed, then
// reads until the server closes (the request asks it to).
std::string exchangeOverPair(HttpServer& server, std::string ip, std::string_view request) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return "socketpair failed";
  // The server takes over ends[0], also when it refuses the connection; this function closes only
  // its own end.
  auto served = server.ServeConnected(ends[0], std::move(ip));
  if (!served) {
    ::close(ends[1]);
    return "not served: " + served.error().text();
  }
  // Without this limit a server that never closed would leave the read below waiting for ever.
  timeval limit{10, 0};
  ::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::send(ends[1], request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[4096];
  // Stops at 0, the server's close, and at -1, which includes the timeout set above.
  for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[1]);
  return received;
}

// A connection opened elsewhere is served like an accepted one, with the address given for it;
// one from an address the server does not serve is closed at once.
TEST(HttpServer, ServesAConnectionOpenedElsewhere) {
  Refusals refusals;
  HttpServerOptions options;
  options.acceptSource = [](std::string_view ip) { return ip != "10.0.0.9"; };
  options.onRefused = refusals.callback();
  // Serve is not called and there is no listener: the connections handed over are the only ones it
  // gets.
  HttpServer server(whoAsks(), options);
  constexpr std::string_view kRequest = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A socket pair has no IP address, so the one in the answer can only be the one passed in.
  std::string answer = exchangeOverPair(server, "192.168.1.20", kRequest);
  EXPECT_NE(answer.find("\r\n\r\nfrom 192.168.1.20\n"), std::string::npos) << answer;
  // Empty, not "not served": turning an address away closes the connection but is no error of
  // ServeConnected.
  EXPECT_EQ(exchangeOverPair(server, "10.0.0.9", kRequest), "");
  EXPECT_EQ(refusals.all(), (std::vector<std::pair<std::string, HttpRefusal>>{{"10.0.0.9", HttpRefusal::SourceNotServed}}));
}
#endif

// The process at its thread limit: that one request is answered 503, and the server serves
// the next one once threads are free.
TEST(HttpServer, ARequestWithoutAThreadGets503AndTheServerGoesOn) {
  Refusals refusals;
  testsupport::ThreadLimit limit;
  HttpServerOptions options;
  // The server starts its threads through this function, so the test can make that fail without
  // using up real threads.
  options.startThread = limit.starter();
  options.onRefused = refusals.callback();
  Running running(whoAsks(), options);
  HttpClient client;
  // Set only once the server is running, so that its start-up is not affected and the request is
  // what meets the limit.
  limit.setReached(true);
  auto refused = client.get(deadline(), running.url("/who"), 1024);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 503);
  limit.setReached(false);
  // The same server and client as before, with only the limit lifted.
  auto served = client.get(deadline(), running.url("/who"), 1024);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(refusals.all(), (std::vector<std::pair<std::string, HttpRefusal>>{{"127.0.0.1", HttpRefusal::NoHandlerThread}}));
}

TEST(HttpServer, ListenReportsAPortInUse) {
  auto first = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().text();
  // first still holds the port, so the second listen must fail; the message has to name the
  // address, so that a user can tell which port is taken.
  auto second = listenTcp("127.0.0.1", first->port());
  ASSERT_FALSE(second);
  EXPECT_TRUE(isAddressInUse(second.error())) << second.error().text();
  EXPECT_NE(second.error().text().find("listen tcp 127.0.0.1:" + std::to_string(first->port())), std::string::npos)
      << second.error().text();
  // An IPv6 address goes in brackets, as its own colons would otherwise run into the one before
  // the port.
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
}

TEST(DecodeFirstJsonValue, ReadsTheFirstValueAndIgnoresWhatFollows) {
  struct Case {
    std::string body;
    bool ok;
    std::string value;  // compact form when ok
  };
  // A brace inside a string, even after an escaped quote, does not end the value, and "12 34" ends
  // at the space. Blank input, a value cut short and brackets that do not match are errors, while
  // garbage after a complete value is not.
  const Case cases[] = {
      {R"({"a":"x"})", true, R"({"a":"x"})"},
      {" \n{\"a\":\"}\"} trailing garbage", true, R"({"a":"}"})"},
      {R"({"a":"\"}"}{"b":1})", true, R"({"a":"\"}"})"},
      {"[1,[2]] ]", true, "[1,[2]]"},
      {"null", true, "null"},
      {"12 34", true, "12"},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"a":"cut off)", false, ""},
      {R"({"a":[1,2})", false, ""},
      {"{\"a\":1]", false, ""},
      {"nonsense", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto json = decodeFirstJsonValue(c.body);
    // On a mismatch prints whichever there is, the value that should not have parsed or the error
    // that should not have come.
    ASSERT_EQ(json.has_value(), c.ok) << (json ? toWireJson(*json) : json.error().text());
    if (c.ok) {
      EXPECT_EQ(toWireJson(*json), c.value);
    }
  }
}

}  // namespace
}  // namespace velon::net
