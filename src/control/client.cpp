#include "control/client.h"

#include "net/http_client.h"
#include "net/http_server_json.h"
#include "net/tcp.h"

namespace velon::control {

const Sentinel kNotRunning{"Velon Companion isn't running"};

namespace {

// Answers of the API are small; a longer one is not the bridge's.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// Of an error answer, this much is quoted in the error.
constexpr std::size_t kMaxErrorTextBytes = 1024;

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

Client::Client(std::string token, ListenerTrust trust, ClientOptions options)
    : token_(std::move(token)), trust_(std::move(trust)), options_(options) {}

Result<Json> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<Json>& body) const {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = "http://" + std::string(kHost) + ":" + std::to_string(options_.port) + std::string(path);
  request.headers = {{"Authorization", "Bearer " + token_}};
  if (body) request.body = toWireJson(*body);

  Context bounded = options_.timeout.count() > 0 ? ctx.withTimeout(options_.timeout) : ctx.withCancel();
  // The token goes out only on a connection whose far end the trust accepts.
  std::optional<Error> refused;
  net::HttpClient http({.dial = [&](const Context& dialCtx, const net::Url& url) {
    net::TcpOptions options{.check = [&](const net::StreamAddresses& ends) -> velon::Status {
      auto client = platform::parseIpAddress(ends.local);
      auto server = platform::parseIpAddress(ends.remote);
      if (!client || !server) return fail("connect to the bridge: unreadable address " + ends.remote);
      auto checked = checkConnection(trust_, {*client, ends.localPort}, {*server, ends.remotePort});
      if (!checked) refused = checked.error();
      return checked;
    }};
    return net::dialTcp(dialCtx, url.host, url.port, net::systemLookup, std::move(options));
  }});
  auto response = http.send(bounded, request, kMaxAnswerBytes);
  if (!response) {
    if (refused) return fail(std::move(*refused));
    if (net::isDialError(response.error())) return fail(kNotRunning);
    return fail(response.error());
  }
  if (response->status != 200) {
    std::string_view text = response->body;
    text = trimSpace(text.substr(0, std::min(text.size(), kMaxErrorTextBytes)));
    return fail("bridge returned " + response->statusText() + ": " + std::string(text));
  }
  return net::decodeFirstJsonValue(response->body);
}

Result<control::Status> Client::GetStatus(const Context& ctx) const {
  Json json = VELON_TRY(Do(ctx, "GET", "/status"));
  return statusFromJson(json);
}

Result<pairing::Session> Client::BeginPairing(const Context& ctx, std::string_view address) const {
  Json body = Json::object();
  body["address"] = address;
  Json json = VELON_TRY(Do(ctx, "POST", "/pairing", body));
  return pairing::sessionFromJson(json);
}

Result<bool> Client::Revoke(const Context& ctx, std::string_view publicKey) const {
  Json body = Json::object();
  body["publicKey"] = publicKey;
  Json json = VELON_TRY(Do(ctx, "POST", "/clients/revoke", body));
  bool removed = false;
  // A null answer skips the object check, and removed starts as false.
  if (!json.is_null()) VELON_TRY(expectObject(json, "revoke answer"));
  VELON_TRY(readMember(json, "removed", removed));
  return removed;
}

}  // namespace velon::control
