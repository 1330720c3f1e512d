#pragma once
// A small HTTP/1.1 client over plain TCP or TLS streams. One client object keeps one connection
// and reuses it for the next request to the same scheme, host and port; it is meant for one
// caller at a time (use one client per thread or guard it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"
#include "net/url.h"

namespace velon::net {

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // Host, Content-Length and User-Agent are set by the client
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // as the server sent it
  HttpHeaders headers;
  std::string body;
  // The server sent more than the body limit; body holds the first limit bytes.
  bool bodyTruncated = false;
  std::string url;  // after redirects

  // The first header with this name (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
  // "404 Not Found": the code and the reason phrase (the standard phrase when none was sent).
  std::string statusText() const;
};

struct HttpClientOptions {
  // Accept any TLS certificate. Only for test servers with self-signed certificates.
  bool insecureForTests = false;
  std::string userAgent = "Velon-Companion";
  // Opens connections; tests may replace it. The default dials TCP and adds TLS for https.
  std::function<Result<std::unique_ptr<Stream>>(const Context&, const Url&)> dial;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the response, following up to kMaxRedirects redirects (301,
  // 302, 303, 307, 308; 303 and 301/302 after a POST continue with GET without a body;
  // Authorization and Cookie headers are not carried to another host). A redirect from https
  // to plain http is refused: "GET URL: refused a redirect from https to URL".
  // Interim 1xx responses are skipped. At most bodyLimit bytes of the body are kept. ctx bounds
  // the whole exchange.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request, std::size_t bodyLimit);
  Result<HttpResponse> get(const Context& ctx, std::string_view url, std::size_t bodyLimit);

  // Closes the kept connection, if any.
  void closeIdle();

  // How many connections this client has opened (for tests of reuse).
  int connectionsOpened() const { return connectionsOpened_; }

 private:
  struct Connection;
  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& request, const Url& url,
                                std::size_t bodyLimit);

  HttpClientOptions options_;
  std::unique_ptr<Connection> connection_;
  int connectionsOpened_ = 0;
};

// True when err, through any wrapping, came from opening the connection (the name lookup or
// the connect step): nothing of the request was sent.
bool isDialError(const Error& err);

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view standardReason(int status);

}  // namespace velon::net
