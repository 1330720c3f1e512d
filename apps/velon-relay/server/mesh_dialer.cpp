/*
 * Runs a cycle for each peer: look up its name, try its addresses in turn, hand the connected
 * socket over, wait for linkClosed, back off and dial again. A peer's state lives in its Dial.
 * Handlers of the lookup, the connect and the deadline carry the attempt number they started with
 * and do nothing once a newer dial has begun. Nothing is locked, so the public calls and the
 * handlers must not run at the same time on different threads.
 */
#include "server/mesh_dialer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/random.h"

namespace velon::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
// While a peer stays unreachable its failures are logged once, then about once a minute.
constexpr std::chrono::seconds kFailureLogInterval{60};
}  // namespace

// One peer's state, kept from attempt to attempt. The dialer holds it by pointer because pending
// handlers keep a reference to it, so its address must not change.
struct MeshDialer::Dial {
  Dial(asio::io_context& io, std::size_t index, MeshNode node)
      : index(index), node(std::move(node)), resolver(io), timer(io), deadline(io), socket(io) {}
  std::size_t index;
  MeshNode node;
  tcp::resolver resolver;
  asio::steady_timer timer;     // the back-off
  asio::steady_timer deadline;  // the connect's
  tcp::socket socket;
  MeshBackoff backoff;
  std::uint64_t linksBefore = 0;   // links established when this dial began
  bool linked = false;             // a link session holds a socket of this dial
  std::uint64_t attempt = 0;       // handlers of an older attempt do nothing
  Clock::time_point lastFailureLog{};
  // Set once a failure has been logged and cleared when a link that had logged in is lost.
  // Together with lastFailureLog it keeps a long outage from filling the log.
  bool failing = false;
};

MeshDialer::MeshDialer(asio::io_context& control, Hub& hub, std::vector<MeshNode> peers, MeshTiming timing,
                       Connected connected, Logger logger)
    : control_(control), hub_(hub), timing_(timing), connected_(std::move(connected)), logger_(std::move(logger)) {
  // A random seed gives relays different waits, so that several which lost a peer together do not
  // all dial it again in step.
  std::uint32_t seed = 0;
  (void)fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  jitter_.seed(seed);
  // The position in `peers` is the number by which the hub, the callback and linkClosed know this
  // peer.
  for (std::size_t i = 0; i < peers.size(); ++i) dials_.push_back(std::make_unique<Dial>(control, i, std::move(peers[i])));
}

MeshDialer::~MeshDialer() { stop(); }

void MeshDialer::start() {
  for (auto& d : dials_) dial(*d);
}

// The flag comes first: cancelled handlers run later, from the event loop, and return when they
// see it. A second call, such as the destructor's, finds nothing left to cancel.
void MeshDialer::stop() {
  stopped_ = true;
  error_code ignored;
  for (auto& d : dials_) {
    d->resolver.cancel();
    d->timer.cancel();
    d->deadline.cancel();
    d->socket.close(ignored);
  }
}

void MeshDialer::dial(Dial& d) {
  if (stopped_) return;
  std::uint64_t attempt = ++d.attempt;
  // Noted before dialling so that linkClosed can tell how far the link came: with 4 here, a count
  // of 5 at closing means that it logged in, and 4 means that it did not.
  d.linksBefore = hub_.meshLinks(d.index);
  // One deadline covers the lookup and the connects to all addresses together; it is not started
  // afresh for the next address.
  d.deadline.expires_after(timing_.connectTimeout);
  d.deadline.async_wait([this, &d, attempt](error_code ec) {
    if (ec || stopped_ || d.attempt != attempt) return;
    d.resolver.cancel();
    error_code ignored;
    d.socket.close(ignored);
    failed(d, "timed out");
  });
  d.resolver.async_resolve(d.node.host, std::to_string(d.node.port), tcp::resolver::numeric_service,
                           [this, &d, attempt](error_code ec, tcp::resolver::results_type results) {
                             if (stopped_ || d.attempt != attempt) return;
                             if (ec) return failed(d, "look up " + d.node.host + ": " + ec.message());
                             auto addresses = std::make_shared<std::vector<tcp::endpoint>>();
                             for (const auto& entry : results) addresses->push_back(entry.endpoint());
                             connectNext(d, std::move(addresses), 0);
                           });
}

// Tries the addresses from `next` on, one at a time, until one connects. The handler shares
// ownership of the list, which therefore lives as long as the connect that reads from it.
void MeshDialer::connectNext(Dial& d, std::shared_ptr<std::vector<tcp::endpoint>> addresses, std::size_t next) {
  if (next >= addresses->size()) return failed(d, addresses->empty() ? "no address" : "connection refused");
  error_code ec;
  // The next address may be of the other IP family, so the socket is closed and opened again for
  // its protocol.
  d.socket.close(ec);
  d.socket.open((*addresses)[next].protocol(), ec);
  if (ec) return connectNext(d, std::move(addresses), next + 1);
  // Not inherited by anything the relay starts.
  ::fcntl(d.socket.native_handle(), F_SETFD, FD_CLOEXEC);
  std::uint64_t attempt = d.attempt;
  d.socket.async_connect((*addresses)[next], [this, &d, attempt, addresses, next](error_code ec) mutable {
    if (stopped_ || d.attempt != attempt) return;
    if (ec) return connectNext(d, std::move(addresses), next + 1);
    d.deadline.cancel();
    int one = 1;
    ::setsockopt(d.socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    error_code ignored;
    d.socket.non_blocking(true, ignored);
    tcp::endpoint remote = d.socket.remote_endpoint(ignored);
    ClientAddress address = ClientAddress::ipv4({127, 0, 0, 1});
    if (remote.address().is_v4()) {
      address = ClientAddress::ipv4(remote.address().to_v4().to_bytes());
    } else if (remote.address().is_v6()) {
      address = ClientAddress::ipv6(remote.address().to_v6().to_bytes());
    }
    // Set before the socket is handed over, because linkClosed ignores a peer without this mark.
    // release() gives up the descriptor, so closing d.socket later does not touch the link.
    d.linked = true;
    connected_(d.index, UniqueFd(d.socket.release()), address);
  });
}

// Ends a dial that got no connection. The first failure is logged, later ones when a minute has
// passed since the last line; the retry is set up either way.
void MeshDialer::failed(Dial& d, const std::string& why) {
  if (stopped_) return;
  d.deadline.cancel();
  auto now = Clock::now();
  if (!d.failing || now - d.lastFailureLog >= kFailureLogInterval) {
    d.lastFailureLog = now;
    logger_.warn("cannot reach a relay of the region; trying again", {{"peer", meshNodeText(d.node)}, {"error", why}});
  }
  d.failing = true;
  retryLater(d);
}

void MeshDialer::linkClosed(std::size_t peer) {
  if (stopped_ || peer >= dials_.size()) return;
  Dial& d = *dials_[peer];
  // Clearing the mark makes a second report of the same closing do nothing, so a link is followed
  // by one retry.
  if (!d.linked) return;
  d.linked = false;
  if (hub_.meshLinks(peer) > d.linksBefore) {
    // It was logged in: a fresh start, and a word in the log that it is gone.
    d.backoff.reset();
    d.failing = false;
    logger_.warn("lost the link to a relay of the region; dialling again", {{"peer", meshNodeText(d.node)}});
  } else if (!d.failing || Clock::now() - d.lastFailureLog >= kFailureLogInterval) {
    // The TCP connect worked but no link was counted, so the back-off is not reset and goes on
    // from where it was.
    d.lastFailureLog = Clock::now();
    d.failing = true;
    logger_.warn("could not log in to a relay of the region (TLS, its certificate, or the mesh key); trying again",
                 {{"peer", meshNodeText(d.node)}});
  }
  retryLater(d);
}

// Goes through the timer even after a link that worked, so a peer that accepts and drops
// connections is not dialled in a tight loop.
void MeshDialer::retryLater(Dial& d) {
  auto wait = d.backoff.next(timing_, static_cast<std::uint32_t>(jitter_()));
  d.timer.expires_after(wait);
  d.timer.async_wait([this, &d](error_code ec) {
    if (!ec && !stopped_) dial(d);
  });
}

}  // namespace velon::relay
