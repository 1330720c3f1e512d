/*
 * Sends an HTTP request over a Stream, reads the answer and follows redirects. send() parses the
 * URL and loops over exchange(), which runs one request and response on the kept connection or a
 * newly dialed one. SyncStreamAdapter lets Beast read and write on that Stream under the caller's
 * Context and remembers the stream's own error for the message. The kept connection is the state
 * shared between requests: it stays in place only after a completely read answer that allows
 * reuse, and is dropped when an exchange breaks down.
 */
#include "net/http_client.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "net/asio.h"
#include "net/tcp.h"
#include "net/tls.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velon::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Beast's synchronous stream requirements on top of a Stream. Errors of the stream are kept so
// that the caller can report them instead of Beast's generic codes.
class SyncStreamAdapter {
 public:
  // Both references must outlive the adapter. exchange() makes a new one for each attempt, so the
  // stored error and the byte count belong to that attempt alone.
  SyncStreamAdapter(Stream& stream, const Context& ctx) : stream_(stream), ctx_(ctx) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      // One call fills at most the first non-empty buffer, which is all a read_some has to do; a
      // zero-byte read would tell nothing about the stream.
      if (b.size() == 0) continue;
      auto n = stream_.readSome(ctx_, std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
      if (!n) {
        // A plain end of stream reaches Beast as eof, because a body without a length ends that
        // way. Once ctx is done the same end is kept as an error, so a cancelled read is not taken
        // for a complete body.
        if (is(n.error(), kEndOfFile) && !ctx_.done()) {
          ec = asio::error::eof;
        } else {
          error_ = n.error();
          ec = asio::error::connection_aborted;
        }
        return 0;
      }
      received_ += *n;
      return *n;
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      // writeAll covers the whole buffer or fails, so the count returned is that buffer's full
      // size and Beast calls again for the next one.
      Status written = stream_.writeAll(ctx_, std::span(static_cast<const std::uint8_t*>(b.data()), b.size()));
      if (!written) {
        error_ = written.error();
        ec = asio::error::connection_aborted;
        return 0;
      }
      return b.size();
    }
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's own error when it caused ec, else a text for ec.
  Error errorFor(const error_code& ec, std::string_view operation) const {
    if (error_) return Error::wrap(*error_, std::string(operation));
    if (ec == asio::error::eof || ec == http::error::partial_message) {
      return Error::wrap(Error(kEndOfFile), std::string(operation) + ": unexpected end of response");
    }
    return Error(std::string(operation) + ": " + ec.message());
  }
  std::size_t received() const { return received_; }

 private:
  Stream& stream_;
  const Context& ctx_;
  std::optional<Error> error_;
  std::size_t received_ = 0;
};

// A server sending interim responses without end is not waited for past this many.
constexpr int kMaxInterimResponses = 32;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::unique_ptr<Stream>> defaultDial(const Context& ctx, const Url& url, bool insecure) {
  if (url.scheme == "https") return dialTls(ctx, url.host, url.port, TlsOptions{url.host, insecure});
  return dialTcp(ctx, url.host, url.port);
}

// Marks a failure to connect without changing its text.
struct DialFailure {};

// The scheme is part of the key so that a plain connection is not reused for https on the same
// host and port.
std::string connectionKey(const Url& url) { return url.scheme + "://" + url.host + ":" + std::to_string(url.port); }

}  // namespace

// An open stream with the bytes already read from it. The buffer lives as long as the stream,
// because Beast may read past the end of one message and the rest belongs to the next.
struct HttpClient::Connection {
  std::string key;
  std::unique_ptr<Stream> stream;
  boost::beast::flat_buffer buffer;
};

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The pointer refers into headers and is valid only while that vector is unchanged.
    if (equalFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

std::string HttpResponse::statusText() const {
  std::string phrase = reason.empty() ? std::string(standardReason(status)) : reason;
  return std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
}

bool isDialError(const Error& err) { return findPayload<DialFailure>(err) != nullptr; }

std::string_view standardReason(int status) {
  if (status < 100 || status > 999) return {};
  boost::beast::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return {};
  return std::string_view(text.data(), text.size());
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() { closeIdle(); }

void HttpClient::closeIdle() {
  if (connection_) connection_->stream->close();
  connection_.reset();
}

Result<HttpResponse> HttpClient::get(const Context& ctx, std::string_view url, std::size_t bodyLimit) {
  HttpRequest request;
  request.url = std::string(url);
  return send(ctx, request, bodyLimit);
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& original, std::size_t bodyLimit) {
  // Built from the original method and URL and kept through redirects, so errors name what the
  // caller asked for.
  std::string operation = original.method + " " + original.url;
  HttpRequest request = original;
  Url url = VELON_TRY_WRAP(parseUrl(request.url), operation);
  for (int redirects = 0;; ++redirects) {
    HttpResponse response = VELON_TRY_WRAP(exchange(ctx, request, url, bodyLimit), operation);
    const std::string* location = response.header("Location");
    if (!isRedirect(response.status) || location == nullptr) {
      response.url = url.text();
      return response;
    }
    // With a limit of 10, ten redirects are followed and the eleventh redirect answer fails.
    if (redirects == kMaxRedirects) {
      return fail(operation + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    Url next = VELON_TRY_WRAP(resolveReference(url, *location), operation);
    // 307 and 308 skip this and repeat the method and body unchanged. A HEAD stays HEAD after 303;
    // the body and the headers describing it are removed together.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return equalFoldAscii(h.first, "Content-Type") || equalFoldAscii(h.first, "Content-Length");
      });
    }
    if (url.scheme == "https" && next.scheme != "https") {
      // What was asked for over TLS is not fetched in the clear, where anyone on the way could
      // change it (a release and its checksums alike).
      return fail(operation + ": refused a redirect from https to " + next.text());
    }
    if (next.host != url.host) {
      // Credentials meant for one host are not handed to another.
      std::erase_if(request.headers, [](const auto& h) {
        return equalFoldAscii(h.first, "Authorization") || equalFoldAscii(h.first, "Cookie");
      });
    }
    url = std::move(next);
    request.url = url.text();
  }
}

Result<HttpResponse> HttpClient::exchange(const Context& ctx, const HttpRequest& request, const Url& url,
                                          std::size_t bodyLimit) {
  if (ctx.done()) return fail(*ctx.err());
  std::string key = connectionKey(url);
  bool reused = connection_ && connection_->key == key;
  bool idempotent = request.method == "GET" || request.method == "HEAD";

  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may use the kept connection; a later one dials. The old connection is
    // closed first because the client holds one at a time.
    if (!reused || attempt > 0) {
      closeIdle();
      auto dialed = options_.dial ? options_.dial(ctx, url) : defaultDial(ctx, url, options_.insecureForTests);
      // Wrapping with an empty text adds just the DialFailure mark that isDialError() looks for.
      if (!dialed) return fail(Error::wrap(dialed.error(), "").withPayload(DialFailure{}));
      connection_ = std::make_unique<Connection>();
      connection_->key = key;
      connection_->stream = std::move(*dialed);
      ++connectionsOpened_;
    }
    Connection& conn = *connection_;
    SyncStreamAdapter io(*conn.stream, ctx);
    error_code ec;
    HttpResponse response;
    bool keep = false;
    try {
      http::request<http::string_body> req;
      req.method_string(request.method);
      req.target(url.target);
      req.version(11);
      req.set(http::field::host, url.hostHeader());
      req.set(http::field::user_agent, options_.userAgent);
      for (const auto& [name, value] : request.headers) req.set(name, value);
      req.body() = request.body;
      // A POST or PUT with an empty body still announces a length of 0, while a GET without a body
      // sends no length header.
      if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req.prepare_payload();
      http::write(io, req, ec);

      // Interim responses (100 Continue, 103 Early Hints) come before the final one; each gets a
      // fresh parser. 101 is final: the connection leaves HTTP after it.
      std::optional<http::response_parser<http::buffer_body>> reading;
      for (int interim = 0;; ++interim) {
        reading.emplace();
        reading->header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
        // Beast's own default limit is lifted because the loop below enforces bodyLimit and cuts a
        // longer body instead of failing.
        reading->body_limit(std::numeric_limits<std::uint64_t>::max());
        // An answer to HEAD may announce a length with no body behind it; without this the parser
        // would wait for those bytes.
        if (request.method == "HEAD") reading->skip(true);
        // A failed write arrives here in ec, skips the read and takes the error path below, retry
        // included.
        if (!ec) http::read_header(io, conn.buffer, *reading, ec);
        if (ec) break;
        unsigned status = reading->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        if (interim == kMaxInterimResponses) {
          closeIdle();
          return fail("read response: more than " + std::to_string(kMaxInterimResponses) + " interim responses");
        }
      }
      http::response_parser<http::buffer_body>& parser = *reading;
      // The retry is confined to GET and HEAD with no byte received, since a POST might already
      // have taken effect. Its continue goes to the outer loop, whose second attempt dials, so
      // there is at most one retry.
      if (ec) {
        // A kept connection that the server closed while idle: try once more on a new one.
        if (reused && attempt == 0 && idempotent && io.received() == 0 && !ctx.done()) continue;
        closeIdle();
        return fail(io.errorFor(ec, "read response"));
      }

      // One byte beyond the limit tells a body that is exactly the limit from a longer one. The
      // body grows as it arrives, so a generous limit costs nothing up front.
      const std::size_t cap = bodyLimit == std::numeric_limits<std::size_t>::max() ? bodyLimit : bodyLimit + 1;
      std::string body;
      while (!parser.is_done() && body.size() < cap) {
        std::size_t old = body.size();
        std::size_t room = std::min<std::size_t>(cap - old, 64 * 1024);
        body.resize(old + room);
        parser.get().body().data = body.data() + old;
        parser.get().body().size = room;
        http::read(io, conn.buffer, parser, ec);
        // Beast leaves in size the bytes it did not fill: 65536 offered with 60000 left over means
        // that 5536 arrived.
        body.resize(old + room - parser.get().body().size);
        // need_buffer only says that the offered room is full; the loop then offers more or stops
        // at the cap.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          closeIdle();
          return fail(io.errorFor(ec, "read response body"));
        }
      }
      // With a limit of 100, a body of 100 bytes ends at 100 and is whole, while one of 5000 stops
      // at 101 and is cut back to 100.
      response.bodyTruncated = body.size() > bodyLimit;
      if (response.bodyTruncated) body.resize(bodyLimit);
      response.body = std::move(body);

      const auto& msg = parser.get();
      response.status = static_cast<int>(msg.result_int());
      response.reason = std::string(msg.reason());
      for (const auto& field : msg) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      // The parser's view, not just the Connection header: a body that ended at EOF leaves no
      // connection to reuse, and after 101 the connection no longer speaks HTTP.
      keep = parser.is_done() && parser.keep_alive() && !response.bodyTruncated && response.status != 101;
    } catch (const std::exception& e) {
      closeIdle();
      return fail(std::string("http exchange: ") + e.what());
    }
    if (!keep) closeIdle();
    return response;
  }
}

}  // namespace velon::net
