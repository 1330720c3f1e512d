/*
 * Runs two HTTP servers on loopback over one state store: the control API, which calls the
 * backend, and the pairing endpoint, which talks straight to the pairing manager inside that
 * backend. Tests reach in through LiveBridge, whose setters change what the backend answers and
 * whose getters return what it was asked. One mutex in the backend guards that shared state, and
 * one condition variable holds control requests back while a stall is on. Phones posting to the
 * pairing endpoint do not pass through the stall. The stall has to be lifted before the servers
 * are shut down, which the destructor does itself.
 */
#include "live_bridge.h"

#include "base/logger.h"
#include "control/server.h"
#include "net/http_server.h"
#include "pairing/manager.h"
#include "state/directories.h"
#include "state/store.h"

namespace velon::tray::testing {

// Named rather than anonymous: a class of this file with external linkage holds these, and
// in a unity batch an anonymous namespace would give it members of internal linkage.
namespace live_bridge_parts {

// Where the bridge's tunnel would be; the tray only carries it along in the URI.
constexpr std::string_view kTunnelAddress = "100.64.0.7";

// The members declared after mutex_ are guarded by it. Calls into store_ and manager_ are made
// only once the lock is released, so their work never blocks a test that sets or reads something
// here.
class Backend final : public control::Backend {
 public:
  explicit Backend(std::shared_ptr<state::Store> store)
      : store_(std::move(store)),
        manager_(store_, [] { return std::string(kTunnelAddress); }, Logger::discard(),
                 {.lanAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; }}) {}

  Result<pairing::Session> BeginPairing(const Context& ctx, std::string_view host) override {
    // A stalled request also ends when its client gives up; the registration goes after the
    // lock, so that the callback never waits for it.
    DoneRegistration wake = ctx.onDone([this] { wakeAll(); });
    {
      std::unique_lock lock(mutex_);
      // Recorded before the wait, so hosts() already lists a request that is still stalled, and
      // keeps it if the client gives up.
      hosts_.emplace_back(host);
      released_.wait(lock, [&] { return !stalled_ || ctx.done(); });
      // Both a lifted stall and a finished context end the wait, so the context is asked again: a
      // request that was given up must not begin a session.
      if (ctx.done()) return fail("pairing given up");
    }
    return manager_.Begin(host);
  }

  // Not subject to the stall. The key is noted before the store is asked, so revoked() also lists
  // keys whose removal fails, and a key sent twice appears twice.
  Result<bool> Revoke(std::string_view publicKey) override {
    {
      std::lock_guard lock(mutex_);
      revoked_.emplace_back(publicKey);
    }
    return store_->RemoveClient(publicKey);
  }

  control::Status Status() override {
    state::Settings settings;
    std::optional<control::RelayStatus> relay;
    {
      std::unique_lock lock(mutex_);
      // There is no context here, so only stall(false) ends this wait, whatever the client does
      // meanwhile.
      released_.wait(lock, [&] { return !stalled_; });
      settings = settings_;
      relay = relay_;
    }
    // Taken after the wait: a stalled answer shows the store as it is at the release, not as it
    // was when the request came in.
    state::State s = store_->Snapshot();
    return {s.bridgeName, std::string(kTunnelAddress), s.clients, settings, relay};
  }

  void setRelay(std::optional<control::RelayStatus> relay) {
    std::lock_guard lock(mutex_);
    relay_ = std::move(relay);
  }

  void setSettings(const state::Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  void stall(bool on) {
    {
      std::lock_guard lock(mutex_);
      stalled_ = on;
    }
    // Wakes every waiter, since status and pairing requests share the condition. When the stall is
    // switched on this does no harm, as the waiters test their condition again.
    released_.notify_all();
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  std::vector<std::string> revoked() {
    std::lock_guard lock(mutex_);
    return revoked_;
  }
  pairing::Manager& manager() { return manager_; }

 private:
  // The lock matters although nothing is changed under it. A waiter holds the mutex from testing
  // ctx.done() until it sleeps; without the lock the notification could fall into that gap and be
  // lost, leaving the request waiting.
  void wakeAll() {
    std::lock_guard lock(mutex_);
    released_.notify_all();
  }

  // Must stay declared before manager_, which is constructed from this member and not from the
  // constructor's argument, already moved from by then.
  std::shared_ptr<state::Store> store_;
  pairing::Manager manager_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stalled_ = false;
  state::Settings settings_;
  std::optional<control::RelayStatus> relay_;
  std::vector<std::string> hosts_;
  std::vector<std::string> revoked_;
};

}  // namespace live_bridge_parts
using namespace live_bridge_parts;

struct LiveBridge::Impl {
  std::shared_ptr<state::Store> store;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<net::HttpServer> control;
  std::unique_ptr<net::HttpServer> pairing;
  std::uint16_t controlPort = 0;
  std::uint16_t pairingPort = 0;
};

// A step that fails returns its error at once. The LiveBridge is made only at the end, so its
// destructor can rely on both servers being there.
Result<std::unique_ptr<LiveBridge>> LiveBridge::start(const std::string& dir, const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->store = VELON_TRY_WRAP(state::Store::Open(dir, name), "open state");
  impl->backend = std::make_shared<Backend>(impl->store);

  impl->control = std::make_unique<net::HttpServer>(
      control::Handler(impl->store->Snapshot().controlToken, impl->backend), control::serverOptions());
  net::TcpListener controlListener = VELON_TRY_WRAP(control::Listen(0), "listen for the control API");
  // The port has to be read here, because the next step moves the listener into the server.
  impl->controlPort = controlListener.port();
  VELON_TRY_WRAP(impl->control->Serve(std::move(controlListener)), "serve the control API");

  impl->pairing = std::make_unique<net::HttpServer>(pairing::Handler(impl->backend->manager()),
                                                    pairing::serverOptions());
  net::TcpListener pairingListener = VELON_TRY_WRAP(net::listenTcp("127.0.0.1", 0), "listen for pairing");
  impl->pairingPort = pairingListener.port();
  VELON_TRY_WRAP(impl->pairing->Serve(std::move(pairingListener)), "serve pairing");
  return std::unique_ptr<LiveBridge>(new LiveBridge(std::move(impl)));
}

LiveBridge::LiveBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LiveBridge::~LiveBridge() {
  // Comes first: a status request held by the stall would otherwise keep its handler busy through
  // the shutdown.
  impl_->backend->stall(false);
  // One deadline for both servers: the second gets only what the first leaves of the five seconds.
  Context deadline = Context::background().withTimeout(std::chrono::seconds(5));
  (void)impl_->control->Shutdown(deadline);
  (void)impl_->pairing->Shutdown(deadline);
  impl_->control.reset();
  impl_->pairing.reset();
}

std::uint16_t LiveBridge::controlPort() const { return impl_->controlPort; }
std::uint16_t LiveBridge::pairingPort() const { return impl_->pairingPort; }
std::string LiveBridge::token() const { return impl_->store->Snapshot().controlToken; }
void LiveBridge::setSettings(const state::Settings& settings) { impl_->backend->setSettings(settings); }
void LiveBridge::setRelay(std::optional<control::RelayStatus> relay) { impl_->backend->setRelay(std::move(relay)); }
void LiveBridge::stall(bool on) { impl_->backend->stall(on); }
std::vector<std::string> LiveBridge::pairingHosts() const { return impl_->backend->hosts(); }
std::vector<std::string> LiveBridge::revoked() const { return impl_->backend->revoked(); }

Result<std::string> LiveBridge::pairPhone(const std::string& uri, const std::string& name) {
  return cli::testing::pairPhone(impl_->pairingPort, uri, name);
}

// The destructor clears the override and does not bring back an earlier one, so two of these must
// not overlap.
ScopedSystemDirectory::ScopedSystemDirectory(const std::string& dir) { state::overrideSystemDirectory(dir); }
ScopedSystemDirectory::~ScopedSystemDirectory() { state::overrideSystemDirectory(std::nullopt); }

}  // namespace velon::tray::testing
