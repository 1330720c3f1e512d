/*
 * Turns control API requests into Backend calls and the results into JSON or plain-text answers.
 * Handler checks the bearer token first and only then lets the router pick one of four routes,
 * each a small function above it. The session-lock route doesn't use the backend: it holds the
 * request open until a lock or its time limit.
 */
#include "control/server.h"

#include "base/json.h"
#include "companion/session_lock.h"
#include "net/http_server_json.h"
#include "pairing/code.h"

namespace velon::control {

namespace {

// A request body's object, or nullopt when it is not one.
std::optional<Json> bodyObject(const net::HttpServerRequest& request) {
  std::string_view body = request.body;
  // Only the first 1024 bytes are decoded, so an object that runs past them is incomplete and
  // gives nullopt. A JSON null passes like an object.
  auto json = net::decodeFirstJsonValue(body.substr(0, std::min(body.size(), kMaxBodyBytes)));
  if (!json || !(json->is_object() || json->is_null())) return std::nullopt;
  return std::move(*json);
}

net::HttpServerResponse status(Backend& backend) { return net::jsonResponse(200, statusToJson(backend.Status())); }

net::HttpServerResponse beginPairing(Backend& backend, const net::HttpServerRequest& request) {
  // Any body the address cannot be read from means "no address".
  std::string address;
  // A failed read clears the address and pairing goes on, where revoke answers 400.
  if (auto body = bodyObject(request); body && !readMember(*body, "address", address)) address.clear();
  auto session = backend.BeginPairing(request.context, address);
  if (!session) return net::textResponse(503, session.error().text());
  return net::jsonResponse(200, pairing::sessionToJson(*session));
}

net::HttpServerResponse revoke(Backend& backend, const net::HttpServerRequest& request) {
  std::string publicKey;
  auto body = bodyObject(request);
  if (!body || !readMember(*body, "publicKey", publicKey)) return net::textResponse(400, "invalid request");
  auto removed = backend.Revoke(publicKey);
  // A key that no phone owns is no error: the answer is 200 with removed false.
  if (!removed) return net::textResponse(500, removed.error().text());
  Json answer = Json::object();
  answer["removed"] = *removed;
  return net::jsonResponse(200, answer);
}

net::HttpServerResponse sessionLock(const HandlerOptions& options, const net::HttpServerRequest& request) {
  // Keeps the request's own end and adds the limit, 25 seconds by default. Running out of time is
  // a normal answer, 200 with lock false.
  Context waiting = request.context.withTimeout(options.sessionLockWait);
  bool locked = options.waitForSessionLock(waiting);
  Json answer = Json::object();
  answer["lock"] = locked;
  return net::jsonResponse(200, answer);
}

}  // namespace

Result<net::TcpListener> Listen(std::uint16_t port) { return net::listenTcp(kHost, port); }

net::HttpHandler Handler(std::string token, std::shared_ptr<Backend> backend, HandlerOptions options) {
  if (!options.waitForSessionLock) options.waitForSessionLock = companion::WaitForSessionLock;
  // One const copy serves the handler on several threads at once, and copies of the handler share
  // it.
  auto shared = std::make_shared<const HandlerOptions>(std::move(options));
  net::HttpRouter router;
  router.handle("GET", "/status", [backend](const net::HttpServerRequest&) { return status(*backend); });
  router.handle("POST", "/pairing",
                [backend](const net::HttpServerRequest& request) { return beginPairing(*backend, request); });
  router.handle("POST", "/clients/revoke",
                [backend](const net::HttpServerRequest& request) { return revoke(*backend, request); });
  router.handle("GET", "/session/lock",
                [shared](const net::HttpServerRequest& request) { return sessionLock(*shared, request); });

  // The expected header is built once. It is compared whole, so the "Bearer " prefix must match
  // byte for byte too.
  return [expected = "Bearer " + token, routes = router.handler()](const net::HttpServerRequest& request) {
    const std::string* authorization = request.header("Authorization");
    if (authorization == nullptr || !pairing::constantTimeEqual(*authorization, expected)) {
      return net::textResponse(401, "unauthorized");
    }
    return routes(request);
  };
}

net::HttpServerOptions serverOptions() {
  net::HttpServerOptions options;
  // The same constant as in bodyObject, so the server's limit and the decoded length stay in step.
  options.bodyLimit = kMaxBodyBytes;
  return options;
}

}  // namespace velon::control
