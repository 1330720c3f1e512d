// Requests to the local control API as its server hands them to the handler: any method,
// target, Authorization header and body. Only the right token reaches the routes, and what
// the answers carry reads back as the client reads it.

#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "control/server.h"
#include "control/status.h"
#include "pairing/session.h"
#include "support.h"

using namespace velon;

namespace {

// One request is assembled from the input, passed to the handler made by control::Handler, and its
// answer checked. The Backend behind the handler gives fixed or simply derived answers and counts
// its calls, which shows whether a request got past the token check. Answers with status 200 are
// parsed as JSON, and those for the status and pairing paths are also turned back into their
// types.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class Backend : public control::Backend {
 public:
  Result<pairing::Session> BeginPairing(const Context&, std::string_view host) override {
    ++calls;
    // Gives the handler a failing pairing to answer as well as a working one.
    if (host.empty()) return fail("no LAN address while fuzzing");
    return pairing::Session{"velon://bridge/pair?h=" + std::string(host), Time::fromUnix(1700000000)};
  }
  Result<bool> Revoke(std::string_view publicKey) override {
    ++calls;
    // Makes both results reachable: a key text of 44 characters is reported as revoked, one of 43
    // is not.
    return publicKey.size() % 2 == 0;
  }
  // Returns the same value every time, so the check below can call it again and compare. That call
  // raises the counter too, after the counter has been checked.
  control::Status Status() override {
    ++calls;
    return {"bridge", "vt1.x", {}, {}};
  }
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  static constexpr const char* kPaths[] = {"/status", "/pairing", "/clients/revoke", "/session/lock"};
  net::HttpServerRequest request;
  // The fixed choices let the input reach real routes quickly; the random strings cover everything
  // else.
  request.method = input.ConsumeBool() ? kMethods[input.ConsumeIntegralInRange<int>(0, 3)]
                                       : input.ConsumeRandomLengthString(8);
  request.target = input.ConsumeBool() ? kPaths[input.ConsumeIntegralInRange<int>(0, 3)]
                                       : input.ConsumeRandomLengthString(64);
  // Cuts off the query: "/status?x=1" gives "/status". Without a question mark, find returns npos
  // and substr keeps the whole target.
  request.path = request.target.substr(0, request.target.find('?'));
  bool authorized = input.ConsumeBool();
  // HTTP field names ignore case, so both spellings are tried.
  request.headers.emplace_back(input.ConsumeBool() ? "Authorization" : "authorization",
                               authorized ? "Bearer " + std::string(kToken) : input.ConsumeRandomLengthString(64));
  request.body = input.ConsumeRemainingBytesAsString();
  request.remoteIp = "127.0.0.1";

  auto backend = std::make_shared<Backend>();
  control::HandlerOptions options;
  // Returns at once, so a request that gets here does not wait for a real session lock.
  options.waitForSessionLock = [](const Context&) { return false; };
  auto handler = control::Handler(std::string(kToken), backend, options);
  net::HttpServerResponse response = handler(request);

  if (!authorized) {
    fuzz::check(response.status == 401, "a request without the token is unauthorized");
    fuzz::check(backend->calls == 0, "an unauthorized request reaches nothing");
  }
  if (response.status == 200 && !response.body.empty()) {
    auto json = parseJson(response.body);
    fuzz::check(json.has_value(), "a 200 answer is JSON");
    if (request.path == "/status") {
      auto status = control::statusFromJson(*json);
      fuzz::check(status.has_value() && *status == backend->Status(), "the status reads back");
    }
    if (request.path == "/pairing") {
      // Only checks that the session can be read; its contents are not compared.
      auto session = pairing::sessionFromJson(*json);
      fuzz::check(session.has_value(), "the pairing session reads back");
    }
  }
  return 0;
}
