#include "phone_pairing.h"

#include "base/json.h"
#include "net/asio.h"
#include "net/http_client.h"
#include "pairing/code.h"
#include "tunnelnet/keys/keys.h"

namespace velon::cli::testing {

std::string pairingCodeOf(const std::string& uri) {
  std::size_t query = uri.find('?');
  if (query == std::string::npos) return {};
  for (std::size_t pos = query + 1; pos < uri.size();) {
    std::size_t end = uri.find('&', pos);
    if (end == std::string::npos) end = uri.size();
    std::string_view pair(uri.data() + pos, end - pos);
    // Codes are URL-safe Base64 and stand in the URI unescaped.
    if (pair.starts_with("c=")) return std::string(pair.substr(2));
    pos = end + 1;
  }
  return {};
}

Result<std::string> pairPhone(std::uint16_t port, const std::string& uri, const std::string& name) {
  std::string code = pairingCodeOf(uri);
  if (code.empty()) return fail("no code in " + uri);
  tunnelnet::NodePrivateKey key = VELON_TRY(tunnelnet::generateNodePrivateKey());
  std::string publicKey = key.publicKey().text();
  Json body = Json::object();
  body["publicKey"] = publicKey;
  body["name"] = name;
  body["proof"] = pairing::Proof(code, publicKey);
  net::HttpRequest request{.method = "POST",
                           .url = "http://127.0.0.1:" + std::to_string(port) + "/pair",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body.dump()};
  net::HttpClient http;
  auto answer = http.send(Context::background().withTimeout(std::chrono::seconds(10)), request, 4096);
  if (!answer) return wrap(answer.error(), "post pairing");
  if (answer->status != 200) return fail("pairing answered " + answer->statusText() + ": " + answer->body);
  return publicKey;
}

std::uint16_t freePort() {
  // Closed here, before the port is handed out: a listener of net::listenTcp closes later on
  // the I/O thread, and a bridge started at once could find the port still taken.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  if (ec) return 0;
  std::uint16_t port = acceptor.local_endpoint(ec).port();
  acceptor.close(ec);
  return port;
}

}  // namespace velon::cli::testing
