/*
 * Accepts TCP connections, reads HTTP/1.1 requests with Beast and answers each from a handler
 * running on its own thread. The acceptor and every connection have a strand on the shared I/O
 * context, and each step of a connection is started by the completion of the one before. A handler
 * thread reads the finished request and posts its answer back to the strand, so connection state
 * needs no lock. The list of connections and the accept flags are shared between strands and
 * guarded by one mutex; the condition variable beside it lets shutdown and destruction wait until
 * both have settled. A server is built, given a listener once, then shut down or destroyed.
 */
#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/source_slots.h"
#include "base/task_group.h"
#include "net/asio.h"
#include "net/system_error.h"
#include "net/uninherited.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velon::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Named rather than anonymous: a class of this file with external linkage holds these, and
// in a unity batch an anonymous namespace would give it members of internal linkage.
namespace http_server_parts {

// Pipelined bytes kept while a handler runs; a client sending more is no longer watched.
constexpr std::size_t kMaxPipelinedBytes = 16 * 1024;
// After the last answer of a connection, what the client still sends is read and dropped for
// this long (and up to kMaxLingerBytes) before closing: closing with unread data makes the
// system reset the connection, and the client could lose the answer.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
// A failed accept (out of descriptors, say) is retried after this pause.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

#ifdef _WIN32
// Without it another program could bind the same port with SO_REUSEADDR and take requests.
using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#endif

class Connection;

}  // namespace http_server_parts
using namespace http_server_parts;

// The acceptor carries the strand it was created with; accepting and closing both run there.
struct TcpListener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

// Leaves impl_ null: valid() is false, port() is 0 and address() is empty.
TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
// Leaves impl_ null, so the destructor does nothing afterwards and closing becomes the caller's
// duty.
std::unique_ptr<TcpListener::Impl> TcpListener::release() { return std::move(impl_); }
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() {
  if (!impl_) return;
  // The acceptor belongs to the I/O thread's strand; close it there.
  auto impl = std::shared_ptr<Impl>(std::move(impl_));
  // The task shares ownership, so the acceptor outlives this destructor until the close has run.
  // The port may therefore still be bound for a moment after the destructor returns.
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
}

std::uint16_t TcpListener::port() const {
  if (!impl_) return 0;
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::string TcpListener::address() const {
  if (!impl_) return {};
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  return joinHostPort(endpoint.address().to_string(), endpoint.port());
}

// A colon marks an IPv6 literal: "::1" with 80 gives "[::1]:80", an empty host gives ":80". Pass
// the host without brackets, or it gets a second pair.
std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(port);
}

// Tries the candidates in order, but only a socket that cannot be opened leads to the next one. A
// failed bind or listen ends the call, so a port in use is reported and not hidden by trying the
// other family.
Result<TcpListener> listenTcp(std::string_view host, std::uint16_t port) {
  std::string operation = "listen tcp " + joinHostPort(host, port);
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Both families where the system has IPv6, IPv4 alone where it has not.
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    error_code ec;
    // Parses literals only and looks up no names, so "localhost" fails here.
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail(operation + ": not an IP address");
    candidates = {tcp::endpoint(address, port)};
  }
  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    tcp::acceptor acceptor(asio::make_strand(ioContext()));
    openUninherited(acceptor, endpoint.protocol(), ec);
    if (ec) {
      if (i + 1 < candidates.size()) continue;
      return fail(socketError(ec, operation));
    }
    error_code ignored;
    // Lets the one IPv6 socket take IPv4 clients too; they then show up with mapped addresses,
    // which remoteIpOf turns back.
    if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ignored);
#ifdef _WIN32
    acceptor.set_option(ExclusiveAddressUse(true), ec);
    if (ec) return fail(socketError(ec, operation));
#else
    // Lets a restarted bridge bind while old connections linger in TIME_WAIT; a port with a
    // live listener still fails.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
#endif
    acceptor.bind(endpoint, ec);
    // Listening is tried only after a successful bind, so ec still holds the first failure when it
    // is reported.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(socketError(ec, operation));
    return TcpListener(std::make_unique<TcpListener::Impl>(std::move(acceptor)));
  }
  return fail(socketError(ec, operation));
}

// The pointer refers into headers and is valid only while they are unchanged.
const std::string* HttpServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

std::string_view refusalText(HttpRefusal refusal) {
  switch (refusal) {
    case HttpRefusal::SourceNotServed: return "not served at this address";
    case HttpRefusal::SourceBusy: return "too many connections from this address";
    case HttpRefusal::NoHandlerThread: return "no thread to handle the request";
  }
  return "refused";
}

HttpServerResponse textResponse(int status, std::string_view message) {
  HttpServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = std::string(message) + "\n";
  return response;
}

// Order matters: serve takes the first route that matches, so a later duplicate is never reached.
void HttpRouter::handle(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

HttpServerResponse HttpRouter::serve(const HttpServerRequest& request) const {
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (route.path != request.path) continue;
    // The handler sees "HEAD" as the method and may build the full body; writeResponse drops it
    // but keeps its length.
    if (route.method == request.method || (route.method == "GET" && request.method == "HEAD")) {
      return route.handler(request);
    }
    // The path is known but not with this method. The scan goes on, since a later route may still
    // match.
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) return textResponse(404, "404 page not found");
  std::sort(allowed.begin(), allowed.end());
  // unique drops only neighbouring duplicates, hence the sort. Routes for POST and GET asked with
  // PUT give "GET, HEAD, POST".
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const std::string& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
  HttpServerResponse response = textResponse(405, "Method Not Allowed");
  response.headers.emplace_back("Allow", allow);
  return response;
}

HttpHandler HttpRouter::handler() const {
  return [router = *this](const HttpServerRequest& request) { return router.serve(request); };
}

namespace http_server_parts {

// The client's address as remoteIp gives it; empty when the client is already gone.
std::string remoteIpOf(const tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// A request the parser refused, as opposed to a connection that ended or timed out.
bool isParseError(const error_code& ec) {
  static const boost::system::error_category& httpCategory = http::make_error_code(http::error::bad_method).category();
  // These three share the parser's category without blaming the request: the stream ended between
  // messages, it ended inside one, or the body piece handed to the parser is full.
  return ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_buffer;
}

// What a connection needs of its server; outlives the HttpServer object while handlers of the
// I/O thread still run.
struct ServerCore {
  virtual ~ServerCore() = default;
  virtual const HttpServerOptions& options() const = 0;
  virtual bool shuttingDown() const = 0;
  // Starts handle on a thread of its own; false when that failed or the server has stopped.
  virtual bool runHandler(std::function<void()> task) = 0;
  // Called on the request's own thread, unlike the rest of a connection's work.
  virtual HttpServerResponse callHandler(const HttpServerRequest& request) = 0;
  virtual Context requestContext() = 0;
  virtual void connectionEnded(Connection* connection) = 0;
  virtual void refused(std::string_view ip, HttpRefusal why) = 0;
};

// Closed is final. Operations still pending when a connection closes complete later, so their
// handlers check for it before touching anything else.
enum class Phase { Idle, Header, Body, Handling, Writing, Lingering, Closed };

// One client's connection through all its requests. Pending operations hold a shared_ptr to it,
// which keeps it alive after the server has dropped it from its list. Its fields are used on its
// strand, except that the handler thread reads request_ during Handling.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // slot: the connection's place in its address's share, given back when it closes.
  Connection(std::shared_ptr<ServerCore> server, tcp::socket socket, std::string ip, SourceSlots::Slot slot)
      : server_(std::move(server)), stream_(std::move(socket)), ip_(std::move(ip)), slot_(std::move(slot)) {}

  // Kept apart from the constructor because shared_from_this needs an owner to exist already.
  void start() {
    error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = joinHostPort(remote.address().to_string(), remote.port());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  }

  // Both run on the connection's strand (post them there).
  void closeIfIdle() {
    // A connection that is busy now is not forgotten: during a shutdown its answer goes out
    // without keep-alive, and awaitRequest checks for the shutdown as well.
    if (phase_ == Phase::Idle) close();
  }
  void close() {
    if (phase_ == Phase::Closed) return;
    // Set first, so that completions arriving from here on stop at once and a second close does
    // nothing.
    phase_ = Phase::Closed;
    // A handler may still be running; this tells it that its answer is no longer wanted.
    if (request_) request_->context.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // Frees the address's share now, though a running handler can keep this object alive much
    // longer.
    slot_.release();
    // Takes the server's mutex and drops the server's reference. Never call close with that mutex
    // held; the caller's own shared_ptr keeps this object valid.
    server_->connectionEnded(this);
  }

  auto executor() { return stream_.get_executor(); }

 private:
  const HttpServerOptions& options() const { return server_->options(); }

  // Waits for the first byte of the next request; a connection waiting here is idle and is
  // closed at once by a shutdown.
  void awaitRequest() {
    if (phase_ == Phase::Closed) return;
    if (server_->shuttingDown()) return close();
    phase_ = Phase::Idle;
    // One deadline covers both the idle wait and the header, since readHeader does not set it
    // again.
    stream_.expires_after(options().readHeaderTimeout);
    // Bytes left from the previous read already belong to the next request; waiting for more could
    // stall a client that has sent everything.
    if (buffer_.size() > 0) return readHeader();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->phase_ == Phase::Closed) return;
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    phase_ = Phase::Header;
    // A parser serves one message, so each request gets a new one, while buffer_ carries unparsed
    // bytes over.
    parser_.emplace();
    // The parser takes a 32-bit limit; a larger option is clamped instead of wrapping to a small
    // number.
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options().maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // Lifts Beast's own body limit, which would turn a long body into an error. readBody does the
    // limiting, so such a request still reaches the handler, marked as truncated.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->headerFailed(ec);
      self->startBody();
    });
  }

  void headerFailed(const error_code& ec) {
    // Tested before isParseError, which would also match this code and answer 400.
    if (ec == http::error::header_limit) return answerAndClose(textResponse(431, "Request Header Fields Too Large"));
    if (isParseError(ec)) return answerAndClose(textResponse(400, "Bad Request"));
    // Gone, too slow, or a socket error: nobody to answer.
    close();
  }

  void startBody() {
    const auto& message = parser_->get();
    request_.emplace();
    request_->method = std::string(message.method_string());
    request_->target = std::string(message.target());
    // "/a?b=1" gives "/a". Without a question mark find returns npos and the whole target is kept.
    // Nothing is percent-decoded.
    request_->path = request_->target.substr(0, request_->target.find('?'));
    for (const auto& field : message) {
      request_->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request_->remoteAddress = remote_;
    request_->remoteIp = ip_;
    phase_ = Phase::Body;
    // Replaces the header deadline with one for the whole body; readBody does not extend it
    // between pieces.
    stream_.expires_after(options().readBodyTimeout);
    const std::string* expect = request_->header("Expect");
    // The client may hold its body back until told to go on. With no body to come there is nothing
    // to invite.
    if (!parser_->is_done() && expect != nullptr && equalFoldAscii(*expect, "100-continue")) {
      // Static because the write keeps only a pointer to the text after this function returns.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Reads up to one byte beyond the limit, which tells a body of exactly the limit from a
  // longer one.
  void readBody() {
    // With a limit of 4096 the cap is 4097: a body of 4096 bytes ends below it, a longer one
    // reaches it and is marked as truncated.
    const std::size_t cap = options().bodyLimit + 1;
    if (parser_->is_done() || body_.size() >= cap) return bodyRead();
    std::size_t old = body_.size();
    // Pieces of at most 64 KiB let memory grow with the data that arrives, not with the limit.
    std::size_t room = std::min<std::size_t>(cap - old, 64 * 1024);
    body_.resize(old + room);
    // The parser writes straight into body_ and lowers size to the room left unused.
    parser_->get().body().data = body_.data() + old;
    parser_->get().body().size = room;
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), old, room](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      // Cuts off the unused room: with old 0, room 4097 and 4087 left over, 10 bytes stay.
      self->body_.resize(old + room - self->parser_->get().body().size);
      // The piece is full, which is no failure; readBody decides whether to go on.
      if (ec == http::error::need_buffer) ec = {};
      if (isParseError(ec)) return self->answerAndClose(textResponse(400, "Bad Request"));
      if (ec) return self->close();
      self->readBody();
    });
  }

  void bodyRead() {
    request_->bodyTruncated = body_.size() > options().bodyLimit;
    if (request_->bodyTruncated) body_.resize(options().bodyLimit);
    request_->body = std::move(body_);
    // A moved-from string has unspecified contents, and the next request's readBody counts from
    // body_.size().
    body_.clear();
    request_->context = server_->requestContext();
    phase_ = Phase::Handling;
    // A handler may take as long as it likes; the read deadline must not end the connection
    // meanwhile.
    stream_.expires_never();
    handlerDone_ = false;
    clientGone_ = false;

    auto self = shared_from_this();
    // request_ must be complete before this, as the thread may start at once. The answer is posted
    // to the strand, so even an instant handler cannot reach handled before this function has
    // returned and watching_ is settled.
    bool started = server_->runHandler([self] {
      HttpServerResponse response = self->server_->callHandler(*self->request_);
      asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->handled(std::move(response));
      });
    });
    if (!started) {
      server_->refused(ip_, HttpRefusal::NoHandlerThread);
      return answerAndClose(textResponse(503, "Service Unavailable"));
    }
    // With the whole request read, a read that ends tells that the client went away.
    if (parser_->is_done()) watchClient();
  }

  void watchClient() {
    // Stopping here bounds what a client can pile up. handled then finds no pending watch and
    // writes the answer itself.
    if (buffer_.size() >= kMaxPipelinedBytes) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->watching_ = false;
      if (self->phase_ == Phase::Closed) return;
      // Data that arrives during handling is the start of a pipelined request and stays in the
      // buffer for awaitRequest.
      self->buffer_.commit(n);
      // An aborted read comes from handled cancelling the watch. Other errors, end of stream
      // included, mean that the client left: the handler is told, and writeResponse closes without
      // answering.
      if (ec && ec != asio::error::operation_aborted) {
        self->clientGone_ = true;
        self->request_->context.cancel();
      }
      // The handler finished while this read was pending and left the writing to this completion.
      if (self->handlerDone_) return self->writeResponse();
      if (!ec) self->watchClient();
    });
  }

  void handled(HttpServerResponse response) {
    if (phase_ == Phase::Closed) return;
    handlerDone_ = true;
    response_ = std::move(response);
    if (watching_) {
      // The watch's completion goes on with the answer.
      error_code ignored;
      // The answer waits for the pending read to end, since the next request reads into the same
      // buffer and two reads must not overlap.
      stream_.socket().cancel(ignored);
      return;
    }
    writeResponse();
  }

  // For requests that were not handled. The forced close is needed because the input may have
  // stopped in the middle of a message.
  void answerAndClose(HttpServerResponse response) {
    response_ = std::move(response);
    forceClose_ = true;
    writeResponse();
  }

  void writeResponse() {
    if (clientGone_) return close();
    phase_ = Phase::Writing;
    // The connection is reused only when the request was read to its end; leftover body bytes
    // would otherwise be parsed as the next request.
    bool keepAlive = !forceClose_ && parser_ && parser_->is_header_done() && parser_->is_done() &&
                     parser_->get().keep_alive() && request_ && !request_->bodyTruncated && !server_->shuttingDown();
    bool head = request_ && request_->method == "HEAD";
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(static_cast<unsigned>(response_.status));
    // insert keeps repeated names, such as several Set-Cookie headers, where set would replace the
    // earlier ones.
    for (const auto& [name, value] : response_.headers) message->insert(name, value);
    message->keep_alive(keepAlive);
    // Taken before the body moves away. A HEAD answer for the 404 text carries Content-Length 19
    // and no body.
    std::size_t length = response_.body.size();
    if (!head) message->body() = std::move(response_.body);
    // Set after the handler's headers, so that it replaces a Content-Length given there.
    message->content_length(length);
    response_ = {};
    stream_.expires_after(options().writeTimeout);
    // The write refers to the message without copying it, so the completion holds the shared_ptr.
    http::async_write(stream_, *message, [self = shared_from_this(), message, keepAlive](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->close();
      self->request_.reset();
      self->forceClose_ = false;
      if (!keepAlive) return self->linger();
      self->awaitRequest();
    });
  }

  // Half-closes, then drops what the client still sends until it closes too.
  void linger() {
    phase_ = Phase::Lingering;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole drain; a client that keeps sending cannot extend it.
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->phase_ == Phase::Closed) return;
      self->lingered_ += n;
      // Reads bring at most 4096 bytes each, so the byte limit takes 64 full reads or more.
      if (ec || self->lingered_ >= kMaxLingerBytes) return self->close();
      self->drain();
    });
  }

  std::shared_ptr<ServerCore> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string body_;
  std::string remote_;
  const std::string ip_;
  SourceSlots::Slot slot_;
  // Set from the end of the header until the answer is written. Empty while a header is refused,
  // so such an answer is never taken for one to HEAD.
  std::optional<HttpServerRequest> request_;
  HttpServerResponse response_;
  Phase phase_ = Phase::Idle;
  // True while watchClient has a read pending; whichever of that read and the handler ends last
  // writes the answer.
  bool watching_ = false;
  bool handlerDone_ = false;
  bool clientGone_ = false;
  bool forceClose_ = false;
  std::size_t lingered_ = 0;
};

}  // namespace http_server_parts
using namespace http_server_parts;

// Server state that connections and posted tasks hold by shared_ptr. A connection and its server
// refer to each other; connectionEnded breaks that cycle by erasing the list entry.
struct HttpServer::Impl final : ServerCore, std::enable_shared_from_this<HttpServer::Impl> {
  // Members are initialised in the order of their declaration, so opts must stay above sources and
  // workers, which read it. A per-source limit of 0 becomes the largest size_t, which means no
  // cap.
  Impl(HttpHandler h, HttpServerOptions o)
      : handler(std::move(h)),
        opts(std::move(o)),
        sources(std::numeric_limits<std::size_t>::max(),
                opts.maxConnectionsPerSource > 0 ? opts.maxConnectionsPerSource : std::numeric_limits<std::size_t>::max()),
        workers(opts.startThread) {}

  const HttpServerOptions& options() const override { return opts; }
  bool shuttingDown() const override { return stopping.load(); }

  bool runHandler(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex);
      // The destructor sets this before it joins the workers.
      if (stopped) return false;
    }
    return workers.spawn(std::move(task));
  }

  HttpServerResponse callHandler(const HttpServerRequest& request) override {
    try {
      return handler(request);
    } catch (const std::exception&) {
      // Handlers report errors as answers; one that throws anyway must not end the process.
      return textResponse(500, "Internal Server Error");
    }
  }

  // A child of base, so one cancel in forceClose reaches every request.
  Context requestContext() override { return base.withCancel(); }

  void refused(std::string_view ip, HttpRefusal why) override {
    if (opts.onRefused) opts.onRefused(ip, why);
  }

  // A new client's place in its address's share, or none when it is not served (it is then
  // closed at once, before it costs one of the server's connections).
  std::optional<SourceSlots::Slot> admit(const std::string& ip) {
    // Asked before a place is taken, so an unserved address never uses up a share.
    if (opts.acceptSource && !opts.acceptSource(ip)) {
      refused(ip, HttpRefusal::SourceNotServed);
      return std::nullopt;
    }
    auto slot = sources.take(ip);
    if (!slot) {
      refused(ip, HttpRefusal::SourceBusy);
      return std::nullopt;
    }
    return std::move(*slot);
  }

  void connectionEnded(Connection* connection) override {
    bool resume = false;
    {
      std::lock_guard lock(mutex);
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get() == connection) {
          connections.erase(it);
          break;
        }
      }
      // The flags change under the lock, so two connections ending together start only one accept.
      // With a maximum of 64, accepting pauses at 64 open and resumes when 63 are left.
      if (acceptPaused && !stopping.load() && connections.size() < opts.maxConnections) {
        acceptPaused = false;
        accepting = true;
        resume = true;
      }
    }
    changed.notify_all();
    if (resume) {
      // This runs on the connection's strand, while the acceptor may be used only on its own.
      asio::post(listener->acceptor.get_executor(), [self = shared_from_this()] { self->accept(); });
    }
  }

  // On the acceptor's strand; `accepting` is already set.
  void accept() {
    asyncAcceptUninherited(listener->acceptor, asio::make_strand(ioContext()),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             self->accepted(ec, std::move(socket));
                           });
  }

  void accepted(const error_code& ec, tcp::socket socket) {
    if (ec) {
      bool retry = false;
      {
        std::lock_guard lock(mutex);
        retry = ec != asio::error::operation_aborted && !stopping.load() && listener->acceptor.is_open();
        // Stays true through the retry pause, so that shutdown and destruction wait for the timer
        // as for an accept.
        accepting = retry;
      }
      changed.notify_all();
      if (!retry) return;
      // The handler holds the timer; destroying it earlier would cancel the wait.
      auto timer = std::make_shared<asio::steady_timer>(listener->acceptor.get_executor(), kAcceptRetryDelay);
      timer->async_wait([self = shared_from_this(), timer](error_code) {
        if (self->stopping.load() || !self->listener->acceptor.is_open()) {
          {
            std::lock_guard lock(self->mutex);
            self->accepting = false;
          }
          self->changed.notify_all();
          return;
        }
        self->accept();
      });
      return;
    }
    // Read before the socket is moved into the connection.
    std::string ip = remoteIpOf(socket);
    std::optional<SourceSlots::Slot> slot;
    // Clients arriving during a shutdown are closed without a call to onRefused.
    if (!stopping.load()) slot = admit(ip);
    if (!slot) {
      error_code ignored;
      socket.close(ignored);
    }
    std::shared_ptr<Connection> connection;
    bool more = false;
    {
      std::lock_guard lock(mutex);
      // Checked again under the mutex. stopping is set before forEachConnection copies the list,
      // so a new connection is either in that copy or not created at all.
      if (!stopping.load()) {
        if (slot) {
          connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), ip, std::move(*slot));
          connections.push_back(connection);
        }
        // At the limit no further accept starts, and connectionEnded takes over the resuming.
        more = connections.size() < opts.maxConnections;
        acceptPaused = !more;
      }
      accepting = more;
    }
    changed.notify_all();
    // Outside the lock, because start may run inline and close at once, which takes the mutex
    // again.
    if (connection) connection->start();
    if (more) accept();
  }

  // A connection opened elsewhere (ServeConnected): admitted like an accepted one, but it
  // neither counts towards pausing the accepts nor waits for a free place.
  void adopt(tcp::socket socket, const std::string& ip) {
    std::optional<SourceSlots::Slot> slot;
    if (!stopping.load()) slot = admit(ip);
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex);
      if (slot && !stopping.load()) {
        connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), ip, std::move(*slot));
        connections.push_back(connection);
      }
    }
    if (!connection) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    connection->start();
  }

  // Posts fn(connection) to every open connection's strand.
  template <class Fn>
  void forEachConnection(Fn fn) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      // Copied so that the lock is free when fn runs: closing a connection locks the mutex and
      // erases from this list.
      open = connections;
    }
    for (auto& connection : open) {
      asio::post(connection->executor(), [connection, fn] { fn(*connection); });
    }
  }

  void stopAccepting() {
    // Set before the acceptor closes, so that the failing accept is not retried.
    stopping.store(true);
    if (!listener) return;
    asio::post(listener->acceptor.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      // Ends a pending accept with an error; accepted then clears accepting and wakes the waiters.
      self->listener->acceptor.close(ignored);
    });
  }

  void forceClose() {
    base.cancel();
    forEachConnection([](Connection& c) { c.close(); });
  }

  // True when nothing is left: no connection, no accept in progress.
  bool idleLocked() const { return connections.empty() && !accepting; }

  HttpHandler handler;
  HttpServerOptions opts;
  SourceSlots sources;  // per address only: the total is kept by pausing the accepts
  // Parent of the request contexts; once cancelled it stays so, and later requests would start
  // cancelled.
  Context base = Context::background().withCancel();
  std::atomic<bool> stopping{false};
  // Set once by Serve and never reset, so posted tasks can rely on it.
  std::unique_ptr<TcpListener::Impl> listener;

  // Guards stopped, accepting, acceptPaused and connections. stopping is atomic because it is also
  // read without the lock.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;  // no more handlers start
  // True from the moment an accept is posted until no other follows it.
  bool accepting = false;
  bool acceptPaused = false;
  std::vector<std::shared_ptr<Connection>> connections;
  TaskGroup workers;  // every request thread is joined before the server goes away
};

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {
  // With 0 the first accept would pause the server, and no number of connections is below 0 to
  // resume it.
  if (impl_->opts.maxConnections == 0) impl_->opts.maxConnections = 1;
}

// Must not run on the I/O thread, which has to complete the closes waited for here, nor in a
// handler, whose own thread would have to be joined.
HttpServer::~HttpServer() {
  impl_->stopAccepting();
  impl_->forceClose();
  {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->idleLocked(); });
    impl_->stopped = true;
  }
  // Connections are gone by now but handlers may still run; the server's owner can rely on none
  // being left afterwards.
  impl_->workers.wait();
}

// On failure the listener is destroyed with the parameter unless it was released, which closes its
// port.
Status HttpServer::Serve(TcpListener listener) {
  if (!listener.valid()) return fail("serve http: no listener");
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->listener) return fail("serve http: already serving");
    if (impl_->stopping.load()) return fail("serve http: server is shut down");
    impl_->listener = listener.release();
    // Set before the accept is posted, so that a Shutdown right after this call already waits for
    // it.
    impl_->accepting = true;
  }
  asio::post(impl_->listener->acceptor.get_executor(), [impl = impl_] { impl->accept(); });
  return {};
}

Status HttpServer::ServeConnected(std::intptr_t handle, std::string ip) {
  tcp::socket socket(asio::make_strand(ioContext()));
  error_code ec;
  socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(handle), ec);
  if (ec) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(handle));
#else
    ::close(static_cast<int>(handle));
#endif
    return fail("serve http connection: " + ec.message());
  }
  // Taken beforehand, since the next call moves the socket in another argument of the same
  // expression.
  auto executor = socket.get_executor();
  asio::post(executor, [impl = impl_, socket = std::move(socket), ip = std::move(ip)]() mutable {
    impl->adopt(std::move(socket), ip);
  });
  // Success means that the handle was passed on; adopt may still turn the client away and close
  // it.
  return {};
}

Status HttpServer::Shutdown(const Context& ctx) {
  impl_->stopAccepting();
  impl_->forEachConnection([](Connection& c) { c.closeIfIdle(); });
  // Wakes the wait below when ctx ends. Taking the mutex keeps the notification from falling
  // between the check of the condition and the sleep.
  DoneRegistration onDone = ctx.onDone([impl = impl_] {
    std::lock_guard lock(impl->mutex);
    impl->changed.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->idleLocked() || ctx.done(); });
    // Checked again because both conditions may hold; a finished shutdown then counts as success
    // even if ctx has ended.
    finished = impl_->idleLocked();
  }
  if (finished) return {};
  // Only posts the closes, so connections may still be open on return; the destructor waits for
  // them.
  impl_->forceClose();
  return fail(*ctx.err());
}

std::size_t HttpServer::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace velon::net
