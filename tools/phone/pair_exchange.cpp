/*
 * Sends the pairing request over plain HTTP and turns the reply into a PairAnswer or an error.
 * requestPairing builds one body and tries the hosts in order; only a failed dial moves it to the
 * next host, while any response goes to readAnswer, whose result is final.
 */
#include "phone/pair_exchange.h"

#include "base/json.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/tcp.h"
#include "phone/proof.h"

namespace velon::phone {

namespace {

// The error member of an error answer, when the body is one.
std::string errorMessage(std::string_view body) {
  // An empty result covers a body that is not JSON, not an object or without a readable error
  // member; readAnswer then treats the sender as no bridge.
  auto json = parseJson(body);
  if (!json || !json->is_object()) return {};
  std::string message;
  if (!readMember(*json, "error", message)) return {};
  return message;
}

Result<PairAnswer> readAnswer(const net::HttpResponse& response, const std::string& host) {
  // Checked before decoding, since a body cut short would otherwise be reported as malformed JSON.
  if (response.bodyTruncated) return fail("the answer from " + host + " is too long for a pairing answer");
  if (response.status != 200) {
    std::string message = errorMessage(response.body);
    if (message.empty()) return fail(host + " answered " + response.statusText() + ", not as a bridge would");
    Error refused("the bridge refused the pairing: " + message);
    refused.withPayload(PairingRefused{response.status, message});
    return fail(std::move(refused));
  }
  auto json = parseJson(response.body);
  if (!json) return wrap(json.error(), "decode the answer from " + host);
  PairAnswer answer;
  answer.body = response.body;
  answer.host = host;
  VELON_TRY_WRAP(expectObject(*json, "pairing answer"), "decode the answer from " + host);
  VELON_TRY_WRAP(readMember(*json, "bridgeName", answer.bridgeName), "decode the answer from " + host);
  VELON_TRY_WRAP(readMember(*json, "protocolVersion", answer.protocolVersion), "decode the answer from " + host);
  return answer;
}

}  // namespace

std::string encodePairRequest(std::string_view publicKey, std::string_view name, std::string_view proof) {
  Json json = Json::object();
  json["publicKey"] = publicKey;
  json["name"] = name;
  json["proof"] = proof;
  return toWireJson(json);
}

Result<PairAnswer> requestPairing(const Context& ctx, const PairingURI& uri, std::string_view publicKey,
                                  std::string_view name, std::chrono::milliseconds hostConnectLimit) {
  net::HttpClientOptions options;
  options.userAgent = "velon-phone";
  // Gives each host its own time limit inside the caller's, so one silent host cannot use up the
  // time left for the others.
  options.dial = [hostConnectLimit](const Context& outer, const net::Url& url) -> Result<std::unique_ptr<net::Stream>> {
    Context limited = outer.withTimeout(hostConnectLimit);
    auto stream = net::dialTcp(limited, url.host, url.port);
    // Only the per-host limit gets this message; when the outer context has ended too, the dial's
    // own error is returned.
    if (!stream && limited.done() && !outer.done()) {
      return fail("no connection within " + std::to_string(hostConnectLimit.count()) + " ms");
    }
    return stream;
  };
  net::HttpClient client(options);

  // The proof depends on the code and key alone, so the same body serves each host.
  std::string body = encodePairRequest(publicKey, name, pairingProof(uri.code, publicKey));
  std::string failures;
  for (const std::string& host : uri.hosts) {
    std::string hostPort = net::joinHostPort(host, uri.port);
    net::HttpRequest request;
    request.method = "POST";
    request.url = "http://" + hostPort + "/pair";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto response = client.send(ctx, request, kMaxPairAnswerBytes);
    if (response) return readAnswer(*response, hostPort);
    // After any other error the host may already have received the request, so trying another is
    // ruled out. A finished ctx also stops the loop, as later dials would fail at once.
    if (!net::isDialError(response.error()) || ctx.done()) {
      return wrap(response.error(), "pair with the bridge at " + hostPort);
    }
    // Collects one entry per host, joined by "; ", so that the final error shows why each of them
    // failed.
    failures += (failures.empty() ? "" : "; ") + hostPort + ": " + response.error().text();
  }
  return fail("reach the bridge on the local network: " + failures);
}

}  // namespace velon::phone
