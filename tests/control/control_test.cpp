/*
 * Runs the control API's real HTTP server on a loopback port and checks both ends: the raw answers
 * of its routes and what Client makes of them. In the ControlTest cases, the fields of a
 * FakeBackend choose the answers, start() puts the handler in front of it and fills in the port,
 * and requests then go out through send() or client(). The fake records the calls it gets, which
 * shows whether a request got past the handler's own checks. The ControlStatus tests need no
 * server, and the ControlClient tests put a small server of their own, or nothing, at the far end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/session_lock.h"
#include "control/client.h"
#include "control/server.h"
#include "net/http_client.h"
#include "support/listener_owners.h"

namespace velon::control {
namespace {

using namespace std::chrono_literals;

// The handler and the clients get this same value, so a case that expects 401 has to change the
// header itself.
const std::string kToken = "tok_EN-0123456789abcdefghijklmnopqrstuvwxyzAB";

// Takes the place of the bridge behind the handler. The calls record their arguments under the
// mutex; the tests read and clear the two vectors without it, so they may do that only between
// requests, once the answer is back.
struct FakeBackend : Backend {
  std::mutex mutex;
  std::vector<std::string> hosts;    // BeginPairing calls
  std::vector<std::string> revoked;  // Revoke calls
  // When set, BeginPairing fails with this error, but the host is recorded first.
  std::optional<Error> pairingError;
  // Takes precedence over removed: with an error set, Revoke never gets as far as returning that
  // value.
  std::optional<Error> revokeError;
  bool removed = false;
  bool blockPairing = false;
  control::Status status;

  Result<pairing::Session> BeginPairing(const Context& ctx, std::string_view host) override {
    {
      std::lock_guard lock(mutex);
      hosts.emplace_back(host);
    }
    if (blockPairing) {
      ctx.wait();
      return fail("pairing given up");
    }
    if (pairingError) return fail(*pairingError);
    return pairing::Session{"velon://bridge/pair?h=" + std::string(host), Time::fromUnix(1'800'000'000)};
  }
  Result<bool> Revoke(std::string_view publicKey) override {
    std::lock_guard lock(mutex);
    revoked.emplace_back(publicKey);
    if (revokeError) return fail(*revokeError);
    return removed;
  }
  control::Status Status() override { return status; }
};

// Each call makes a new context, so the 20 seconds run from the request it is made for and not
// from the start of the test. A server that never answers then fails the test instead of hanging
// it.
Context deadline(std::chrono::milliseconds d = 20s) { return Context::background().withTimeout(d); }

// GoogleTest builds a new fixture for each test, so the fake's settings and recorded calls don't
// carry over from one test to the next.
class ControlTest : public ::testing::Test {
 protected:
  // May be called again with other options once the old server is gone; the port can then differ,
  // so clients made earlier must not be used any more. A failed ASSERT in here leaves only this
  // function, not the test that called it.
  void start(HandlerOptions options = {}) {
    server = std::make_unique<net::HttpServer>(Handler(kToken, backend, std::move(options)), serverOptions());
    // Port 0 lets the system pick a free port, so test programs that run side by side don't
    // collide.
    auto listener = Listen(0);
    ASSERT_TRUE(listener) << listener.error().text();
    // Has to be read before the listener is moved into Serve.
    port = listener->port();
    ASSERT_TRUE(server->Serve(std::move(*listener)));
  }

  // Sends a request without going through Client, so the tests see the status, headers and body as
  // the server wrote them. The authorization argument is the whole header value, scheme included,
  // and nullopt leaves the header out.
  Result<net::HttpResponse> send(std::string method, std::string path, std::string body = {},
                                 std::optional<std::string> authorization = "Bearer " + kToken,
                                 std::string headerName = "Authorization") {
    net::HttpRequest request{.method = std::move(method),
                             .url = "http://127.0.0.1:" + std::to_string(port) + path,
                             .body = std::move(body)};
    if (authorization) request.headers.emplace_back(headerName, *authorization);
    net::HttpClient http;
    return http.send(deadline(), request, 1 << 20);
  }

  // Overwrites the port in the given options, so it is of use only after start(); the other
  // options, such as the timeout, are kept.
  Client client(ClientOptions options = {}) {
    options.port = port;
    return Client(kToken, testsupport::trustThisProcess(), options);
  }

  // Shared with the handler, so a field changed after start() still affects later requests.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<net::HttpServer> server;
  std::uint16_t port = 0;
};

// An unknown path without the token gives 401 and not 404; only the right token brings out the 404
// and 405 of the routing. The scheme has to be spelled "Bearer" with one space after it, while the
// header's name may be in either case.
TEST_F(ControlTest, TheBearerTokenIsCheckedBeforeRouting) {
  start();
  struct Case {
    std::string name;
    std::string method, path;
    std::optional<std::string> authorization;
    int status;
    // Comes last with a default, so only the case about the header's name has to give it.
    std::string headerName = "Authorization";
  };
  // The token that is too short lacks its first character, as substr(1) begins at index 1; the one
  // that is too long has an extra character at its end.
  const Case cases[] = {
      {"missing, unknown path", "GET", "/nowhere", std::nullopt, 401},
      {"missing, known path", "GET", "/status", std::nullopt, 401},
      {"scheme in lower case", "GET", "/status", "bearer " + kToken, 401},
      {"scheme in upper case", "GET", "/status", "BEARER " + kToken, 401},
      {"two spaces", "GET", "/status", "Bearer  " + kToken, 401},
      {"one character more", "GET", "/status", "Bearer " + kToken + "x", 401},
      {"one character less", "GET", "/status", "Bearer " + kToken.substr(1), 401},
      {"token alone", "GET", "/status", kToken, 401},
      {"other scheme", "GET", "/status", "Basic " + kToken, 401},
      {"right, wrong method", "POST", "/status", "Bearer " + kToken, 405},
      {"right, unknown path", "GET", "/nowhere", "Bearer " + kToken, 404},
      {"right", "GET", "/status", "Bearer " + kToken, 200},
      {"header name in lower case", "GET", "/status", "Bearer " + kToken, 200, "authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.path, "", c.authorization, c.headerName);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(answer->body, "unauthorized\n");
      // header() gives a null pointer for a header that isn't there, so the ASSERT has to come
      // before the value is read through it.
      ASSERT_NE(answer->header("Content-Type"), nullptr);
      EXPECT_EQ(*answer->header("Content-Type"), "text/plain; charset=utf-8");
      ASSERT_NE(answer->header("X-Content-Type-Options"), nullptr);
    }
  }
  EXPECT_TRUE(backend->hosts.empty());
}

// The body is compared as a whole, which also fixes the order of the members, the default settings
// and the closing newline. A status without a relay has no "relay" member at all.
TEST_F(ControlTest, StatusListsNoPhonesAsAnEmptyArray) {
  backend->status.name = "Study PC";
  start();
  auto answer = send("GET", "/status");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(*answer->header("Content-Type"), "application/json");
  EXPECT_EQ(answer->body,
            R"({"name":"Study PC","address":"","clients":[],"settings":{"networkScan":true,)"
            R"("power":{"shutdown":true,"restart":true,"sleep":true,"lock":true},"remoteBridge":false}})"
            "\n");
}

TEST_F(ControlTest, StatusCarriesTheRelayAfterTheSettingsOnlyWhenThereIsOne) {
  backend->status.name = "Study PC";
  // The second argument of fromUnix is in nanoseconds: 500,000,000 is half a second, written as
  // "20.5Z" without trailing zeros.
  backend->status.relay = RelayStatus{.connected = false,
                                      .regionCode = "fra",
                                      .regionName = "Frankfurt",
                                      .since = Time::fromUnix(1'700'000'000, 500'000'000),
                                      .reason = "certificate verify failed",
                                      .lastFailure = "certificate verify failed"};
  start();
  auto answer = send("GET", "/status");
  ASSERT_TRUE(answer) << answer.error().text();
  // Only the end is compared, since the test above covers the rest. The relay object closes right
  // after lastFailure: an empty node is left out.
  EXPECT_TRUE(answer->body.ends_with(
      R"("remoteBridge":false},"relay":{"connected":false,"regionCode":"fra","regionName":"Frankfurt",)"
      R"("since":"2023-11-14T22:13:20.5Z","reason":"certificate verify failed",)"
      R"("lastFailure":"certificate verify failed"}})"
      "\n"))
      << answer->body;
  auto status = client().GetStatus(deadline());
  ASSERT_TRUE(status) << status.error().text();
  // Takes the same status through JSON and back; a member lost or changed on the way, such as the
  // half second in since, would make the two unequal.
  EXPECT_EQ(*status, backend->status);

  // Connected: the node in use is named last.
  backend->status.relay = RelayStatus{.connected = true, .regionCode = "fra", .node = "b.example.com:443"};
  // The server was not restarted, so this also shows that the handler asks the backend again for
  // each request.
  answer = send("GET", "/status");
  ASSERT_TRUE(answer) << answer.error().text();
  // Empty reason and lastFailure are still written, unlike an empty node.
  EXPECT_TRUE(answer->body.ends_with(R"("reason":"","lastFailure":"","node":"b.example.com:443"}})"
                                     "\n"))
      << answer->body;
}

// A missing relay and a null one both read as none. Unknown members are skipped, names match in
// any case ("RELAY", "Connected"), and members that aren't given keep their defaults.
TEST(ControlStatus, ReadersTakeWhatTheyKnowAndAnOlderBridgeHasNoRelay) {
  struct Case {
    std::string json;
    std::optional<RelayStatus> relay;
  };
  const Case cases[] = {
      {R"({"name":"a"})", std::nullopt},
      {R"({"name":"a","relay":null})", std::nullopt},
      {R"({"name":"a","relay":{"connected":true,"regionCode":"fra","futureMember":1}})",
       RelayStatus{.connected = true, .regionCode = "fra"}},
      {R"({"name":"a","RELAY":{"Connected":true}})", RelayStatus{.connected = true}},
      {R"({"name":"a","relay":{"connected":true,"node":"b.example.com:443"}})",
       RelayStatus{.connected = true, .node = "b.example.com:443"}},
  };
  for (const Case& c : cases) {
    auto json = parseJson(c.json);
    ASSERT_TRUE(json);
    auto status = statusFromJson(*json);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->relay, c.relay) << c.json;
  }
  // An unknown member is ignored, but a known one of the wrong type is an error that names the
  // outer member.
  auto wrong = statusFromJson(*parseJson(R"({"relay":{"connected":"yes"}})"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("cannot decode member \"relay\": ")) << wrong.error().text();
}

TEST(ControlStatus, RelayTextNamesTheRegionOrTheReason) {
  EXPECT_EQ(relayText({.connected = true, .regionCode = "fra", .regionName = "Frankfurt"}),
            "connected to Frankfurt (fra)");
  EXPECT_EQ(relayText({.connected = true, .regionCode = "fra"}), "connected to fra");
  EXPECT_EQ(relayText({.connected = true, .regionName = "Frankfurt"}), "connected to Frankfurt");
  // The region is set here too, yet the text leaves it out: without a connection only the reason
  // counts.
  EXPECT_EQ(relayText({.connected = false, .regionCode = "fra", .reason = "no phones are paired"}),
            "not connected: no phones are paired");
}

// A body that can't be read is no error here: pairing goes on with an empty host and answers 200,
// whereas /clients/revoke answers 400.
TEST_F(ControlTest, PairingTakesTheAddressFromTheBodyWhenItCanBeRead) {
  start();
  struct Case {
    std::string name, body, host;
  };
  // Only the first 1024 bytes matter. The 1100 characters of padding push the address past them,
  // so that object is never complete and the host stays empty. In the last case the object ends
  // after 22 bytes, so the 2000 spaces and the "x" behind it do no harm.
  const Case cases[] = {
      {"no body", "", ""},
      {"an address", R"({"address":"192.168.1.50"})", "192.168.1.50"},
      {"an empty object", "{}", ""},
      {"not JSON", "address=1.2.3.4", ""},
      {"address of the wrong type", R"({"address":5})", ""},
      {"longer than 1024 bytes", R"({"pad":")" + std::string(1100, 'p') + R"(","address":"10.0.0.1"})", ""},
      {"value ends in time, more follows",
       R"({"address":"10.0.0.2"})" + std::string(2000, ' ') + "x", "10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lives through all the cases, so without this the count of one below would fail from
    // the second case on.
    backend->hosts.clear();
    auto answer = send("POST", "/pairing", c.body);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(backend->hosts.size(), 1u);
    EXPECT_EQ(backend->hosts[0], c.host);
    auto json = parseJson(answer->body);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["uri"], "velon://bridge/pair?h=" + c.host);
  }
}

TEST_F(ControlTest, PairingFailuresAre503WithTheirText) {
  backend->pairingError = Error("Remote Bridge is off; turn it on with: sudo velon-companion config set remote-bridge on");
  start();
  auto answer = send("POST", "/pairing", "{}");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, backend->pairingError->text() + "\n");
  EXPECT_EQ(*answer->header("Content-Type"), "text/plain; charset=utf-8");

  // Through the client, the refusal becomes an error carrying the status line and the text.
  auto session = client().BeginPairing(deadline(), "");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "bridge returned 503 Service Unavailable: Remote Bridge is off; turn it on with: sudo velon-companion "
            "config set remote-bridge on");
}

// A body that can't be read gets 400 before the backend is asked. An empty key is still readable,
// so it is passed on and simply removes nothing.
TEST_F(ControlTest, RevokeNeedsAReadableBody) {
  start();
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
    // nullopt means that the backend must not be called, which differs from a call with an empty
    // key.
    std::optional<std::string> revoked;
  };
  // In the last case the string of 1100 characters doesn't end within 1024 bytes, so the body is
  // refused as a whole.
  const Case cases[] = {
      {"a key nobody has", R"({"publicKey":"nodekey:00"})", 200, "{\"removed\":false}\n", "nodekey:00"},
      {"an empty key", R"({"publicKey":""})", 200, "{\"removed\":false}\n", ""},
      {"no body", "", 400, "invalid request\n", std::nullopt},
      {"not JSON", "nodekey:00", 400, "invalid request\n", std::nullopt},
      {"an array", "[]", 400, "invalid request\n", std::nullopt},
      {"key of the wrong type", R"({"publicKey":7})", 400, "invalid request\n", std::nullopt},
      {"longer than 1024 bytes", R"({"publicKey":")" + std::string(1100, 'k') + R"("})", 400, "invalid request\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->revoked.clear();
    auto answer = send("POST", "/clients/revoke", c.body);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    if (c.revoked) {
      ASSERT_EQ(backend->revoked.size(), 1u);
      EXPECT_EQ(backend->revoked[0], *c.revoked);
    } else {
      EXPECT_TRUE(backend->revoked.empty());
    }
  }

  // Set on the running server, after the loop that needs successful calls. A failure of the
  // backend is 500 on this route, while pairing reports it as 503.
  backend->revokeError = Error("replace state: disk full");
  auto failed = send("POST", "/clients/revoke", R"({"publicKey":"k"})");
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "replace state: disk full\n");
}

// The request stays open until a lock is notified or sessionLockWait runs out; running out is an
// ordinary answer with false, not an error.
TEST_F(ControlTest, SessionLockAnswersWhetherALockCameWithinTheWait) {
  HandlerOptions options;
  options.sessionLockWait = 200ms;
  start(options);
  auto quiet = send("GET", "/session/lock");
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(quiet->body, "{\"lock\":false}\n");

  // Has to be started before send(), which blocks until the answer is there. It polls for a waiter
  // first, so that the notification falls within the wait.
  std::thread notifier([] {
    while (companion::SessionLockWaiters() == 0) std::this_thread::sleep_for(5ms);
    companion::NotifySessionLocked();
  });
  // start() took its own copy of the options, so the longer wait needs a new server.
  server.reset();
  options.sessionLockWait = 20s;
  start(options);
  auto locked = send("GET", "/session/lock");
  // Comes before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that
  // wasn't joined ends the whole program.
  notifier.join();
  ASSERT_TRUE(locked) << locked.error().text();
  EXPECT_EQ(locked->body, "{\"lock\":true}\n");
}

TEST_F(ControlTest, ACallerThatGivesUpEndsTheSessionLockWait) {
  HandlerOptions options;
  // Far above the 10 seconds the loop below allows, so the waiter can't have gone because this
  // limit ran out.
  options.sessionLockWait = 60s;
  start(options);
  // The client's own 200 ms end the call, long before the 20 seconds of deadline().
  Client impatient = client({.timeout = 200ms});
  auto started = std::chrono::steady_clock::now();
  auto answer = impatient.Do(deadline(), "GET", "/session/lock");
  EXPECT_FALSE(answer);
  // The server's waiter goes away with the caller, long before its own limit.
  while (companion::SessionLockWaiters() != 0 && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends when its time is up, so the count is checked once more here.
  EXPECT_EQ(companion::SessionLockWaiters(), 0u);
}

TEST_F(ControlTest, ClientCallsDecodeTheAnswers) {
  state::Client phone;
  phone.publicKey = "nodekey:" + std::string(64, 'c');
  phone.name = "Pixel";
  phone.extraKeys = {"nodekey:" + std::string(64, 'd')};
  // The 5 nanoseconds must survive the way through JSON, or the comparison of the two statuses
  // fails.
  phone.pairedAt = Time::fromUnix(1'700'000'000, 5);
  backend->status = {"Study PC", "100.64.0.9", {phone}, {}};
  // This and sleep below differ from the defaults, so a decoder that skipped the settings would be
  // noticed.
  backend->status.settings.remoteBridge = true;
  backend->status.settings.power.sleep = false;
  backend->removed = true;
  start();

  Client c = client();
  auto status = c.GetStatus(deadline());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, backend->status);

  auto session = c.BeginPairing(deadline(), "10.1.2.3");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->uri, "velon://bridge/pair?h=10.1.2.3");
  EXPECT_EQ(session->expiresAt, Time::fromUnix(1'800'000'000));

  auto removed = c.Revoke(deadline(), phone.publicKey);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  ASSERT_EQ(backend->revoked.size(), 1u);
  EXPECT_EQ(backend->revoked[0], phone.publicKey);
}

TEST(ControlClient, SendsOnlyTheAuthorizationAndTheJsonBody) {
  std::mutex mutex;
  net::HttpServerRequest seen;
  net::HttpServer server([&](const net::HttpServerRequest& request) {
    std::lock_guard lock(mutex);
    seen = request;
    // The client takes the first JSON value and ignores the text behind it.
    return net::textResponse(200, "{\"removed\":true} trailing");
  });
  auto listener = Listen(0);
  ASSERT_TRUE(listener) << listener.error().text();
  // Made before Serve, because the port can't be read from the listener once it has been moved.
  Client c(kToken, testsupport::trustThisProcess(), {.port = listener->port()});
  ASSERT_TRUE(server.Serve(std::move(*listener)));

  auto removed = c.Revoke(deadline(), "nodekey:<&>");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/clients/revoke");
  EXPECT_EQ(seen.body, R"({"publicKey":"nodekey:\u003c\u0026\u003e"})");
  ASSERT_NE(seen.header("Authorization"), nullptr);
  EXPECT_EQ(*seen.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen.header("Content-Type"), nullptr);
}

TEST(ControlClient, NothingListeningIsTheNotRunningSentinel) {
  // Takes a port from the system and gives it up again at the end of the block, which leaves a
  // number where nothing should be listening.
  std::uint16_t port = 0;
  {
    auto listener = Listen(0);
    ASSERT_TRUE(listener) << listener.error().text();
    port = listener->port();
  }
  // The listener closes on the I/O thread; give it a moment to be gone.
  Client c(kToken, testsupport::trustThisProcess(), {.port = port});
  Result<control::Status> status = fail("not tried");
  // Tries up to 100 times with 10 ms between, so about a second, and stops at the first answer
  // that is the sentinel.
  for (int i = 0; i < 100; ++i) {
    status = c.GetStatus(deadline());
    if (!status && is(status.error(), kNotRunning)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(status);
  // Compares the address of the sentinel itself; the text carries no port and no system error.
  EXPECT_EQ(status.error().sentinel(), &kNotRunning);
  EXPECT_EQ(status.error().text(), "Velon Companion isn't running");
}

TEST(ControlClient, OtherFailuresAreNotTheSentinel) {
  struct Case {
    std::string name;
    net::HttpServerResponse answer;
    bool hang;
    // When empty, the text isn't compared and only the sentinel is ruled out.
    std::string error;  // a part of the expected text
  };
  net::HttpServerResponse garbage;
  garbage.body = "not json";
  // Of these 2000 characters the client keeps the first 1024 in its error.
  net::HttpServerResponse teapot = net::textResponse(409, std::string(2000, 't'));
  const Case cases[] = {
      {"undecodable answer", garbage, false, ""},
      {"other status, long text cut", teapot, false, "bridge returned 409 Conflict: " + std::string(1024, 't')},
      {"no answer in time", {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpServer server([&](const net::HttpServerRequest& request) {
      // Blocks until the request's context ends, so the client's 300 ms run out without an answer.
      if (c.hang) request.context.wait();
      return c.answer;
    });
    auto listener = Listen(0);
    ASSERT_TRUE(listener) << listener.error().text();
    Client client(kToken, testsupport::trustThisProcess(), {.timeout = 300ms, .port = listener->port()});
    ASSERT_TRUE(server.Serve(std::move(*listener)));
    auto status = client.GetStatus(deadline());
    ASSERT_FALSE(status);
    EXPECT_FALSE(is(status.error(), kNotRunning)) << status.error().text();
    if (!c.error.empty()) {
      EXPECT_EQ(status.error().text(), c.error);
    }
  }
}

// The first listener has to stay open while the second one asks for the very port the system gave
// it.
TEST(ControlListen, APortInUseIsReportedAsSuch) {
  auto first = Listen(0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));
  auto second = Listen(first->port());
  ASSERT_FALSE(second);
  EXPECT_TRUE(isAddressInUse(second.error())) << second.error().text();
}

}  // namespace
}  // namespace velon::control
