#include "relay.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "net/uninherited.h"
#include "relay_core.h"

namespace velon::testrelay {

using namespace detail;

namespace {

// A result handed from the relay's I/O thread to a caller waiting on a Context.
class Handoff : public std::enable_shared_from_this<Handoff> {
 public:
  // The first result wins: a pong that comes after the Context has ended, or the reverse, changes
  // nothing.
  void set(Status value) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_ = std::move(value);
    }
    cv_.notify_all();
  }
  Status wait(const Context& ctx) {
    // Registered before the mutex is taken, because set() locks the same mutex. The callback holds
    // a shared_ptr, so the object lasts as long as the callback may use it.
    DoneRegistration wake = ctx.onDone([self = shared_from_this(), ctx] { self->set(fail(*ctx.err())); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

// Runs fn on the relay's I/O thread and waits for it.
template <class Fn>
auto onIoThread(asio::io_context& io, Fn fn) -> decltype(fn()) {
  // The posted lambda uses this frame's locals by reference, which get() keeps in place until the
  // value is set. Never call this on the I/O thread, which would wait for itself, or after the
  // loop has stopped, when the handler would not run.
  std::promise<decltype(fn())> promise;
  auto future = promise.get_future();
  asio::post(io, [&] { promise.set_value(fn()); });
  return future.get();
}

}  // namespace

struct Relay::Impl {
  explicit Impl(RelayOptions options) : core(std::move(options)) {}

  // Member order matters. Destruction runs from the bottom up, so io drops its pending handlers,
  // and the sessions they own, while tls and core still exist.
  Core core;
  std::unique_ptr<TlsServer> tls;  // outlives the sessions that use its context
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;

  void accept() {
    net::asyncAcceptUninherited(acceptor, io.get_executor(), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
          tls->startSession(core, std::move(socket));
        } else {
          auto session = std::make_shared<Session<tcp::socket>>(core, std::move(socket));
          core.track(session);
          session->run();
        }
      }
      accept();
    });
  }
};

Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  Core& core = impl->core;
  core.privateKey = VELON_TRY_WRAP(tunnelnet::generateNodePrivateKey(), "start test relay");
  core.publicKey = core.privateKey.publicKey();

  error_code ec;
  auto address = asio::ip::make_address(core.options.listenHost, ec);
  if (ec) return fail("start test relay: bad listen address " + core.options.listenHost);
  tcp::endpoint endpoint(address, core.options.port);
  net::openUninherited(impl->acceptor, endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("start test relay: listen on " + core.options.listenHost + ":" +
                      std::to_string(core.options.port) + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();

  if (core.options.tls) {
    std::vector<std::string> names{core.options.hostName};
    for (const std::string& extra : {std::string("localhost"), std::string("127.0.0.1"), core.options.listenHost}) {
      if (std::find(names.begin(), names.end(), extra) == names.end()) names.push_back(extra);
    }
    impl->tls = VELON_TRY_WRAP(makeTlsServer(names), "start test relay");
  }

  auto relay = std::unique_ptr<Relay>(new Relay(std::move(impl)));
  relay->impl_->core.relayListJson = tunnelnet::derp::toWireJson(relay->relayList());
  Impl* raw = relay->impl_.get();
  raw->accept();
  raw->thread = std::thread([raw] { raw->io.run(); });
  raw->core.options.logger.info("test relay listening",
                                {{"address", raw->core.options.listenHost + ":" + std::to_string(raw->port)},
                                 {"tls", raw->core.options.tls}});
  return relay;
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() { stop(); }

void Relay::stop() {
  // A second call must not reach onIoThread(): the thread is gone by then and the wait would not
  // end. isConnected() and ping() test the flag for the same reason.
  if (impl_->stopped) return;
  impl_->stopped = true;
  onIoThread(impl_->io, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    // shut() edits the core's clients map but not this vector, so the loop's iterators stay valid.
    for (const auto& weak : impl_->core.sessions) {
      if (auto session = weak.lock()) session->shut();
    }
    return 0;
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t Relay::port() const { return impl_->port; }

const tunnelnet::NodePublicKey& Relay::publicKey() const { return impl_->core.publicKey; }

tunnelnet::derp::Region Relay::region() const {
  const RelayOptions& o = impl_->core.options;
  tunnelnet::derp::Node node;
  // Region 900 gives the node name "900a".
  node.Name = std::to_string(o.regionID) + "a";
  node.RegionID = o.regionID;
  node.HostName = o.hostName;
  node.IPv4 = o.listenHost;
  node.DERPPort = impl_->port;
  node.InsecureForTests = true;
  tunnelnet::derp::Region region;
  region.RegionID = o.regionID;
  region.RegionCode = o.regionCode;
  region.RegionName = o.regionName;
  region.Nodes.push_back(std::move(node));
  return region;
}

tunnelnet::derp::RelayList Relay::relayList() const {
  tunnelnet::derp::RelayList list;
  list.Regions[impl_->core.options.regionID] = region();
  return list;
}

std::string Relay::relayListUrl() const {
  return std::string(impl_->core.options.tls ? "https" : "http") + "://" + impl_->core.options.hostName + ":" +
         std::to_string(impl_->port) + "/derpmap.json";
}

std::string Relay::certificatePem() const { return impl_->tls ? impl_->tls->certificatePem() : std::string(); }

bool Relay::isConnected(const tunnelnet::NodePublicKey& client) const {
  if (impl_->stopped) return false;
  // A client counts from its login on, because find() searches the map that sessions join at that
  // point.
  return onIoThread(impl_->io, [&] { return impl_->core.find(client) != nullptr; });
}

std::size_t Relay::pingsAnswered() const {
  if (impl_->stopped) return 0;
  return onIoThread(impl_->io, [&] { return impl_->core.pingsAnswered; });
}

Status Relay::ping(const Context& ctx, const tunnelnet::NodePublicKey& client) {
  if (impl_->stopped) return fail(kClosed);
  // The random payload is the key under which the pong finds its waiter, so pings running at the
  // same time do not mix.
  derp::PingData data{};
  VELON_TRY_WRAP(fillRandom(data), "ping relay client");
  auto handoff = std::make_shared<Handoff>();
  asio::post(impl_->io, [this, client, data, handoff] {
    auto peer = impl_->core.find(client);
    if (!peer) {
      handoff->set(fail("ping relay client: not connected"));
      return;
    }
    impl_->core.pendingPings[data] = [handoff] { handoff->set({}); };
    // Not droppable, so a full queue delays the ping instead of losing it.
    peer->enqueue(derp::encodeFrame(derp::FrameType::Ping, data), false);
  });
  Status result = handoff->wait(ctx);
  // After a timeout this removes the waiter, so a late pong finds nothing; after a pong the entry
  // is already gone and the erase does nothing.
  asio::post(impl_->io, [this, data] { impl_->core.pendingPings.erase(data); });
  return result;
}

}  // namespace velon::testrelay
