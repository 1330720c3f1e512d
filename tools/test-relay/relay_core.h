#pragma once
// Inside the test relay: the registry of logged-in clients and the per-connection session,
// written once for plain TCP and TLS streams. Everything here runs on the relay's I/O thread.

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/asio.h"
#include "relay.h"
#include "tunnelnet/derp/frame.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

namespace velon::testrelay::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace derp = tunnelnet::derp;

// What the core needs of a connection, whatever stream it runs on.
class Peer {
 public:
  virtual ~Peer() = default;
  // droppable frames (forwarded packets) are dropped when the client's queue is full.
  virtual void enqueue(std::vector<std::uint8_t> frame, bool droppable) = 0;
  virtual void shut() = 0;

  // Filled in at login and not changed after that; the core's map files the session under it.
  tunnelnet::NodePublicKey key;
  // Clients that sent packets to this one; they hear when it goes away.
  std::set<tunnelnet::NodePublicKey> senders;
};

struct Core {
  explicit Core(RelayOptions o) : options(std::move(o)) {}

  RelayOptions options;
  tunnelnet::NodePrivateKey privateKey;
  tunnelnet::NodePublicKey publicKey;
  std::string relayListJson;

  // Connections by key, oldest first; the last one is the one packets go to.
  std::map<tunnelnet::NodePublicKey, std::vector<std::weak_ptr<Peer>>> clients;
  std::vector<std::weak_ptr<Peer>> sessions;  // every connection, for stop()
  std::map<derp::PingData, std::function<void()>> pendingPings;
  std::size_t pingsAnswered = 0;  // the clients' pings, of every connection

  // Expired entries are swept on each new connection, which keeps the list from growing with the
  // number of connections ever made.
  void track(const std::shared_ptr<Peer>& peer) {
    std::erase_if(sessions, [](const std::weak_ptr<Peer>& w) { return w.expired(); });
    sessions.push_back(peer);
  }

  // Searches from the newest connection back and skips those already destroyed; returns null when
  // no connection of the key is left.
  std::shared_ptr<Peer> find(const tunnelnet::NodePublicKey& key) const {
    auto it = clients.find(key);
    if (it == clients.end()) return nullptr;
    for (auto w = it->second.rbegin(); w != it->second.rend(); ++w) {
      if (auto peer = w->lock()) return peer;
    }
    return nullptr;
  }

  void add(const std::shared_ptr<Peer>& peer) { clients[peer->key].push_back(peer); }

  // Called from shut() for a logged-in session. Its senders are told only when no connection of
  // the key remains, since otherwise packets still have somewhere to go.
  void remove(Peer& peer) {
    auto it = clients.find(peer.key);
    if (it == clients.end()) return;
    std::erase_if(it->second, [&](const std::weak_ptr<Peer>& w) {
      auto p = w.lock();
      return !p || p.get() == &peer;
    });
    if (!it->second.empty()) return;  // an older connection of the same key takes over
    clients.erase(it);
    for (const auto& sender : peer.senders) {
      // A sender may have left in the meantime; it is then skipped.
      if (auto s = find(sender)) {
        s->enqueue(derp::encodeFrame(derp::FrameType::PeerGone,
                                     derp::peerGonePayload({peer.key, derp::PeerGoneReason::Disconnected})),
                   false);
      }
    }
  }

  // The receiver sees the key the sender logged in with, because the source is taken from the
  // session and not from the packet. A missing destination is answered with "not here" to the
  // sender, and that answer is not droppable.
  void forward(Peer& from, const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet) {
    auto destination = find(to);
    if (!destination) {
      from.enqueue(derp::encodeFrame(derp::FrameType::PeerGone,
                                     derp::peerGonePayload({to, derp::PeerGoneReason::NotHere})),
                   false);
      return;
    }
    destination->senders.insert(from.key);
    auto payload = derp::addressedPayload(from.key, packet);
    if (!payload) return;
    // Packets are droppable, so one slow reader loses its own traffic and does not make the
    // relay's memory grow without bound.
    destination->enqueue(derp::encodeFrame(derp::FrameType::RecvPacket, *payload), true);
  }

  // The callback is moved out and its entry erased before it runs, so it is called at most once
  // and may itself change the map. A pong nobody waits for is ignored.
  void notePong(const derp::PingData& data) {
    auto it = pendingPings.find(data);
    if (it == pendingPings.end()) return;
    auto done = std::move(it->second);
    pendingPings.erase(it);
    done();
  }
};

template <class S>
class Session final : public Peer, public std::enable_shared_from_this<Session<S>> {
 public:
  Session(Core& core, S stream) : core_(core), stream_(std::move(stream)), keepAlive_(stream_.get_executor()) {}

  S& stream() { return stream_; }

  void run() { readRequest(); }

  // Frames leave in the order they are queued. After shut() they are discarded without an error,
  // so callers need not check for a closed peer.
  void enqueue(std::vector<std::uint8_t> frame, bool droppable) override {
    if (closed_) return;
    // With 4,150,000 bytes waiting, a packet frame of 65,536 bytes would make 4,215,536, above the
    // limit of 4,194,304, and is dropped. A control frame of that size would still be queued.
    if (droppable && queuedBytes_ + frame.size() > kMaxQueuedBytesPerClient) return;
    queuedBytes_ += frame.size();
    queue_.push_back(std::move(frame));
    // A write in flight picks up the new frame when it completes; starting a second one would mix
    // the bytes of two frames on the stream.
    if (!writing_) writeNext();
  }

  void shut() override {
    if (closed_) return;
    // Set before anything else, so that whatever remove() sets off cannot enter this function
    // again or queue frames here.
    closed_ = true;
    keepAlive_.cancel();
    if (loggedIn_) core_.remove(*this);
    error_code ignored;
    // Works on the TCP socket beneath any TLS layer, so no TLS closing message is sent. Closing
    // makes pending reads and writes complete with an error, which releases their hold on the
    // session.
    auto& socket = boost::beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  void readRequest() {
    // A parser handles one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      // A client that simply closes its connection also arrives here as an error.
      if (ec) return self->shut();
      self->onRequest();
    });
  }

  void onRequest() {
    const auto& request = parser_->get();
    std::string target(request.target());
    std::string upgrade(request[http::field::upgrade]);
    // The match ignores case, so "DERP" and "derp" both upgrade. The unsigned char parameter
    // matters because tolower is undefined for negative values.
    std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(), [](unsigned char c) { return std::tolower(c); });
    bool get = request.method() == http::verb::get;
    if (get && target == "/derp" && upgrade.find("derp") != std::string::npos) return startFrames();

    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    // HEAD is accepted for the probe but not for the relay list, where it falls through to "not
    // found".
    if ((get || request.method() == http::verb::head) && target == "/derp/probe") {
      response->result(http::status::ok);
    } else if (get && target == "/derpmap.json") {
      response->result(http::status::ok);
      response->set(http::field::content_type, "application/json");
      response->body() = core_.relayListJson;
    } else if (target == "/derp") {
      response->result(http::status::upgrade_required);
      response->body() = "relay connections must upgrade\n";
    } else {
      response->result(http::status::not_found);
      response->body() = "not found\n";
    }
    bool keep = request.keep_alive();
    response->keep_alive(keep);
    response->prepare_payload();
    // The handler captures the response because async_write refers to it until the write is
    // complete.
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response, keep](error_code ec, std::size_t) {
                        if (ec || !keep) return self->shut();
                        self->readRequest();
                      });
  }

  void startFrames() {
    static constexpr std::string_view kSwitching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
    // The switching reply goes through the same queue as the frames, which guarantees it is sent
    // before the server key.
    enqueue(std::vector<std::uint8_t>(kSwitching.begin(), kSwitching.end()), false);
    enqueue(derp::encodeFrame(derp::FrameType::ServerKey, derp::serverKeyPayload(core_.publicKey)), false);
    // The HTTP read may have taken in bytes beyond the request. They are the client's first frames
    // and would be lost if they were not given to the decoder.
    auto pending = buffer_.data();
    decoder_.feed(std::span(static_cast<const std::uint8_t*>(pending.data()), pending.size()));
    buffer_.consume(buffer_.size());
    processFrames();
    // The frames handled just above may have shut the session, and no read may be started then.
    if (!closed_) readFrames();
  }

  void readFrames() {
    stream_.async_read_some(asio::buffer(readBuffer_),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->shut();
                              self->decoder_.feed(std::span(self->readBuffer_.data(), n));
                              self->processFrames();
                              if (!self->closed_) self->readFrames();
                            });
  }

  // One read can bring several frames or part of one, so this loops until the decoder has no
  // complete frame left. A decoding error drops the client, and closed_ is tested again after each
  // frame because handling one can shut the session.
  void processFrames() {
    while (!closed_) {
      auto frame = decoder_.next();
      if (!frame) {
        core_.options.logger.info("dropping a relay client", {{"error", frame.error()}});
        return shut();
      }
      if (!*frame) return;
      onFrame(**frame);
    }
  }

  void onFrame(const derp::Frame& frame) {
    auto type = static_cast<derp::FrameType>(frame.type);
    if (!loggedIn_) {
      if (type != derp::FrameType::ClientInfo) {
        core_.options.logger.info("refused a relay client", {{"error", "no login"}});
        return shut();
      }
      auto info = derp::openClientInfo(frame.payload, core_.privateKey);
      if (!info) {
        core_.options.logger.info("refused a relay client", {{"error", info.error()}});
        return shut();
      }
      auto serverInfo = derp::sealServerInfo(core_.privateKey, info->clientKey, derp::kServerInfoJson);
      if (!serverInfo) return shut();
      key = info->clientKey;
      loggedIn_ = true;
      enqueue(derp::encodeFrame(derp::FrameType::ServerInfo, *serverInfo), false);
      core_.add(this->shared_from_this());
      armKeepAlive();
      return;
    }
    switch (type) {
      case derp::FrameType::SendPacket: {
        auto packet = derp::parseAddressedPacket(frame.payload);
        if (!packet) return shut();
        core_.forward(*this, packet->key, packet->packet);
        return;
      }
      case derp::FrameType::Ping: {
        auto data = derp::parsePing(frame.payload);
        if (!data) return shut();
        ++core_.pingsAnswered;
        enqueue(derp::encodeFrame(derp::FrameType::Pong, *data), false);
        return;
      }
      case derp::FrameType::Pong: {
        auto data = derp::parsePing(frame.payload);
        if (!data) return shut();
        core_.notePong(*data);
        return;
      }
      case derp::FrameType::NotePreferred: {
        if (!derp::parseNotePreferred(frame.payload)) return shut();
        return;
      }
      default:
        return;  // keepalives and unknown types
    }
  }

  // Sends one keepalive per interval, 60 seconds by default, by arming the timer again each time
  // it fires. The waiting handler holds the session, so shut() has to cancel it.
  void armKeepAlive() {
    keepAlive_.expires_after(core_.options.keepAliveInterval);
    keepAlive_.async_wait([self = this->shared_from_this()](error_code ec) {
      // cancel() cannot recall a handler that is already due to run, so closed_ is checked as
      // well.
      if (ec || self->closed_) return;
      self->enqueue(derp::encodeFrame(derp::FrameType::KeepAlive, {}), false);
      self->armKeepAlive();
    });
  }

  void writeNext() {
    writing_ = true;
    // The buffer points into the front element, which therefore stays in the queue until the write
    // completes. A deque's push_back leaves existing elements in place, so enqueue() may add
    // frames meanwhile.
    asio::async_write(stream_, asio::buffer(queue_.front()),
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        self->queuedBytes_ -= self->queue_.front().size();
                        self->queue_.pop_front();
                        if (ec) {
                          self->writing_ = false;
                          return self->shut();
                        }
                        if (self->queue_.empty()) {
                          self->writing_ = false;
                        } else {
                          self->writeNext();
                        }
                      });
  }

  Core& core_;
  S stream_;
  asio::steady_timer keepAlive_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  derp::FrameDecoder decoder_;
  std::array<std::uint8_t, 64 * 1024> readBuffer_{};
  std::deque<std::vector<std::uint8_t>> queue_;
  // Covers the whole queue, including the frame being written and frames that are not droppable.
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool loggedIn_ = false;
};

// TLS for the relay, where this build has it.
class TlsServer {
 public:
  virtual ~TlsServer() = default;
  // Takes over the socket, runs the handshake and then a Session. The server must outlive the
  // sessions it starts.
  virtual void startSession(Core& core, tcp::socket socket) = 0;
  virtual std::string certificatePem() const = 0;
};

// Makes a self-signed certificate for names; fails where TLS is not available.
Result<std::unique_ptr<TlsServer>> makeTlsServer(const std::vector<std::string>& names);

}  // namespace velon::testrelay::detail
