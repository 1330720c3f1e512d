#include "net/tcp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/thread_start.h"
#include "net/asio.h"
#include "net/system_error.h"
#include "net/uninherited.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#endif

namespace velon::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The socket and everything that the I/O thread may still touch after a blocking call has
// returned (a cancellation posted at the last moment).
struct SocketState {
  SocketState() : socket(ioContext()) {}
  tcp::socket socket;
  std::optional<StreamAddresses> addresses;  // set once connected
  std::atomic<bool> closed{false};
  // Held shared by the non-blocking fast path below, exclusively while the socket is shut, so
  // that a direct call never meets a closing descriptor.
  std::shared_mutex direct;

  // Runs on the I/O thread.
  void shut() {
    std::unique_lock lock(direct);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  std::size_t count = 0;

  void complete(error_code e, std::size_t n) {
    {
      std::lock_guard lock(mutex);
      done = true;
      ec = e;
      count = n;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

using Handler = std::function<void(error_code, std::size_t)>;

enum class Outcome { Done, ContextEnded, Closed };

#ifdef _WIN32
// TCP_MAXRT of ws2ipdef.h (seconds), which MinGW's headers lack.
constexpr int kTcpMaxRt = 5;
#endif

// Starts an operation on the I/O thread and waits for it. When ctx ends first the socket is shut,
// which completes the operation at once.
Outcome runOnIoThread(const Context& ctx, const std::shared_ptr<SocketState>& state,
                      std::function<void(SocketState&, Handler)> initiate, error_code& ec,
                      std::size_t& count) {
  if (state->closed) return Outcome::Closed;
  auto completion = std::make_shared<Completion>();
  asio::post(ioContext(), [state, completion, initiate = std::move(initiate)] {
    if (state->closed) {
      completion->complete(asio::error::operation_aborted, 0);
      return;
    }
    initiate(*state, [completion](error_code e, std::size_t n) { completion->complete(e, n); });
  });
  DoneRegistration registration = ctx.onDone([state] {
    state->closed = true;
    asio::post(ioContext(), [state] { state->shut(); });
  });
  completion->wait();
  registration.release();
  ec = completion->ec;
  count = completion->count;
  if (!ec) return Outcome::Done;
  if (ctx.done()) return Outcome::ContextEnded;
  if (state->closed) return Outcome::Closed;
  return Outcome::Done;
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}
  ~TcpStream() override { close(); }

  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
    error_code ec;
    std::size_t n = 0;
    // Fast path: when data is already there, read it on this thread. Handing every read to the
    // I/O thread costs two thread switches per call, which dominates a busy relay connection.
    if (!ctx.done()) {
      std::shared_lock lock(state_->direct);
      if (state_->closed) return fail(kClosed);
      n = state_->socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        if (ec == asio::error::eof) return fail(kEndOfFile);
        if (ec) return fail(socketError(ec, "read"));
        return n;
      }
      ec.clear();
      n = 0;
    }
    Outcome outcome = runOnIoThread(
        ctx, state_,
        [buffer](SocketState& s, Handler done) {
          s.socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), std::move(done));
        },
        ec, n);
    if (outcome == Outcome::ContextEnded) return fail(*ctx.err());
    if (outcome == Outcome::Closed) return fail(kClosed);
    if (ec == asio::error::eof) return fail(kEndOfFile);
    if (ec) return fail(socketError(ec, "read"));
    return n;
  }

  Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
    error_code ec;
    std::size_t n = 0;
    // Fast path as in readSome: write what the socket takes at once; the I/O thread waits for
    // room only when it is full.
    if (!ctx.done()) {
      std::shared_lock lock(state_->direct);
      if (state_->closed) return fail(kClosed);
      while (!data.empty()) {
        n = state_->socket.write_some(asio::buffer(data.data(), data.size()), ec);
        if (ec) break;
        data = data.subspan(n);
      }
      if (data.empty()) return {};
      if (ec != asio::error::would_block && ec != asio::error::try_again) return fail(socketError(ec, "write"));
      ec.clear();
      n = 0;
    }
    Outcome outcome = runOnIoThread(
        ctx, state_,
        [data](SocketState& s, Handler done) {
          asio::async_write(s.socket, asio::buffer(data.data(), data.size()), std::move(done));
        },
        ec, n);
    if (outcome == Outcome::ContextEnded) return fail(*ctx.err());
    if (outcome == Outcome::Closed) return fail(kClosed);
    if (ec) return fail(socketError(ec, "write"));
    return {};
  }

  void close() override {
    if (state_->closed.exchange(true)) return;
    asio::post(ioContext(), [state = state_] { state->shut(); });
  }

  std::optional<StreamAddresses> addresses() const override { return state_->addresses; }

  std::optional<std::chrono::milliseconds> userTimeout() const override {
    std::shared_lock lock(state_->direct);
    if (state_->closed) return std::nullopt;
    error_code ec;
#ifdef _WIN32
    asio::detail::socket_option::integer<IPPROTO_TCP, kTcpMaxRt> option;
    state_->socket.get_option(option, ec);
    if (ec) return std::nullopt;
    return std::chrono::seconds(option.value());
#else
    asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT> option;
    state_->socket.get_option(option, ec);
    if (ec) return std::nullopt;
    return std::chrono::milliseconds(option.value());
#endif
  }

 private:
  std::shared_ptr<SocketState> state_;
};

// Best effort: a system without the option keeps its default.
void setUserTimeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  error_code ignored;
#ifdef _WIN32
  auto secs = std::max<std::chrono::seconds::rep>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count());
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, kTcpMaxRt>(static_cast<int>(secs)), ignored);
#else
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(timeout.count())),
                    ignored);
#endif
}

std::atomic<int> lookupsRunning{0};

// What a lookup thread hands back; shared so that it outlives a caller that gave up.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<std::vector<std::string>>> result;
};

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that the caller stops
// waiting for when ctx ends. One slow lookup then holds up neither ctx nor other lookups.
Result<std::vector<tcp::endpoint>> resolve(const Context& ctx, const std::string& host, std::uint16_t port,
                                           HostLookup lookup) {
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  int running = lookupsRunning.load();
  do {
    if (running >= kMaxRunningLookups) {
      return fail("lookup " + host + ": too many lookups in progress (" + std::to_string(running) + ")");
    }
  } while (!lookupsRunning.compare_exchange_weak(running, running + 1));
  auto pending = std::make_shared<PendingLookup>();
  Status started = tryStartDetached([pending, host, lookup] {
    Result<std::vector<std::string>> result = fail("lookup " + host + ": failed");
    try {
      result = lookup(host);
    } catch (const std::exception& e) {
      result = fail("lookup " + host + ": " + e.what());
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
    }
    pending->cv.notify_all();
    --lookupsRunning;
  });
  if (!started) {
    --lookupsRunning;
    return wrap(started.error(), "lookup " + host);
  }

  DoneRegistration registration = ctx.onDone([pending] {
    std::lock_guard lock(pending->mutex);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  pending->cv.wait(lock, [&] { return pending->result.has_value() || ctx.done(); });
  if (!pending->result) return fail(*ctx.err());
  const Result<std::vector<std::string>>& found = *pending->result;
  if (!found) return fail(found.error());

  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : *found) {
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) return fail("lookup " + host + ": bad address " + quote(text));
    endpoints.emplace_back(address, port);
  }
  if (endpoints.empty()) return fail("lookup " + host + ": no addresses");
  return endpoints;
}

// Tries the endpoints in order from index, each on a socket of its own made without
// inheritance (asio::async_connect would open them inheritable); the last error stands when
// none answers.
void connectNext(SocketState& s, std::shared_ptr<std::vector<tcp::endpoint>> endpoints, std::size_t index,
                 Handler done, error_code last) {
  if (index >= endpoints->size()) {
    done(last ? last : asio::error::host_not_found, 0);
    return;
  }
  error_code ec;
  s.socket.close(ec);
  openUninherited(s.socket, (*endpoints)[index].protocol(), ec);
  if (ec) {
    connectNext(s, std::move(endpoints), index + 1, std::move(done), ec);
    return;
  }
  const tcp::endpoint& endpoint = (*endpoints)[index];
  s.socket.async_connect(endpoint, [&s, endpoints, index, done = std::move(done)](error_code e) mutable {
    if (!e || e == asio::error::operation_aborted || s.closed) {
      done(e, 0);
      return;
    }
    connectNext(s, std::move(endpoints), index + 1, std::move(done), e);
  });
}

}  // namespace

int runningLookups() { return lookupsRunning.load(); }

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  // The synchronous call runs getaddrinfo on this thread; the I/O thread is not involved.
  tcp::resolver resolver(ioContext());
  error_code ec;
  auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec) return fail(socketError(ec, "lookup " + host));
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

Result<std::unique_ptr<Stream>> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port,
                                        HostLookup lookup, TcpOptions options) {
  std::string where = (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host)) +
                      ":" + std::to_string(port);
  std::string operation = "dial tcp " + where;
  if (ctx.done()) return wrap(*ctx.err(), operation);

  auto resolved = resolve(ctx, std::string(host), port, lookup);
  if (!resolved) return wrap(resolved.error(), operation);
  auto endpoints = std::make_shared<std::vector<tcp::endpoint>>(std::move(*resolved));

  auto state = std::make_shared<SocketState>();
  error_code ec;
  std::size_t ignored = 0;
  Context connecting = options.connectTimeout > std::chrono::milliseconds(0) ? ctx.withTimeout(options.connectTimeout)
                                                                              : ctx;
  Outcome outcome = runOnIoThread(
      connecting, state,
      [endpoints](SocketState& s, Handler done) { connectNext(s, endpoints, 0, std::move(done), {}); },
      ec, ignored);
  if (outcome == Outcome::ContextEnded) {
    if (!ctx.done()) return wrap(Error(kTimeout), operation);
    return wrap(*ctx.err(), operation);
  }
  if (outcome == Outcome::Closed) return wrap(kClosed, operation);
  if (ec) return fail(socketError(ec, operation));

  // A context that ended just as the connect completed has the socket shut on the I/O thread:
  // the options are set under the lock that shutting takes, and only while the socket is open.
  std::shared_lock lock(state->direct);
  if (state->closed) {
    if (ctx.done()) return wrap(*ctx.err(), operation);
    return wrap(Error(kTimeout), operation);
  }
  error_code optionError;
  state->socket.set_option(tcp::no_delay(true), optionError);  // best effort
  if (options.userTimeout > std::chrono::milliseconds(0)) setUserTimeout(state->socket, options.userTimeout);
  {
    error_code localError, remoteError;
    auto local = state->socket.local_endpoint(localError);
    auto remote = state->socket.remote_endpoint(remoteError);
    if (!localError && !remoteError) {
      state->addresses =
          StreamAddresses{local.address().to_string(), remote.address().to_string(), local.port(), remote.port()};
    } else if (options.check) {
      return fail(socketError(localError ? localError : remoteError, operation));
    }
  }
  // Direct calls must never block: they would hold up close and cancellation.
  state->socket.non_blocking(true, optionError);
  if (optionError) return fail(socketError(optionError, operation));
  lock.unlock();
  auto stream = std::make_unique<TcpStream>(std::move(state));
  if (options.check) VELON_TRY(options.check(*stream->addresses()));  // the stream closes as it goes
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velon::net
