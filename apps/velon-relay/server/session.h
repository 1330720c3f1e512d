#pragma once
// One accepted socket: the PROXY header of a proxy's connection, the TLS handshake, the
// protocol connection, and the waits for readiness and for the connection's next deadline. A
// session is greeted on a login worker and moves once, after the login, to the forwarding
// worker that owns it from then on. Handlers carry the session's generation and do nothing
// when it has moved since they were started.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "base/os_handles.h"
#include "core/address.h"
#include "core/connection.h"
#include "net/asio.h"
#include "server/transport.h"

namespace velon::relay {

class Worker;
class Hub;

// What admission counted for a session; given back when it closes.
struct Admitted {
  bool connection = false;               // counted in all
  std::optional<AddressKey> address;     // counted under this address
};

class Session final : public ConnectionOwner, public std::enable_shared_from_this<Session> {
 public:
  // fromProxy: the connection starts with a PROXY header naming its client.
  Session(Worker& worker, UniqueFd fd, ClientAddress peer, Admitted admitted, Listener listener, bool fromProxy);
  // This relay's link to another relay of the region, on a socket already connected there.
  Session(Worker& worker, UniqueFd fd, ClientAddress peer, LinkTarget link);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the login worker, once the worker holds the session.
  void start();
  // On the forwarding worker the session was handed to.
  void arrive(Worker& worker);
  // Ends the connection without waiting for its queue.
  void close();
  // Writing what is queued before it closes (the restarting notice of a graceful stop).
  bool flushingLastFrames() const {
    return connection_ && connection_->ending() == Connection::Ending::AfterFlush;
  }

  void outputReady() override;
  void moveRequested(std::uint32_t shard) override;
  void provedMesh() override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stage { ProxyHeader, Handshake, Connected };

  bool current(std::uint32_t generation) const {
    return generation_.load(std::memory_order_acquire) == generation;
  }
  std::uint32_t generation() const { return generation_.load(std::memory_order_relaxed); }
  void readProxyHeader();
  void startTransport();
  void handshake();
  void startConnection();
  void waitReadable();
  void waitWritable();
  void onReadable();
  void onWritable();
  void pumpRead();
  void pumpWrite();
  // After the connection was fed or its timer ran: close, hand over, or rearm the timer.
  void afterProtocol();
  void scheduleHandOver();
  void handOver();
  void migrate(std::uint32_t shard);
  // Gives the session to another worker: `to` (set for a logged-in client) is where mail that
  // still reaches this worker's shard is sent on.
  void leaveFor(Worker& worker, std::optional<std::uint32_t> to);
  void armTimer(Clock::time_point when);
  void dropBeforeConnection(DropReason reason);
  void releaseAdmission();

  Worker* worker_;
  Hub& hub_;
  UniqueFd fd_;  // owned here only between two workers; otherwise by socket_
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  ClientAddress address_;
  Admitted admitted_;
  const Listener listener_;
  Stage stage_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Connection> connection_;
  std::optional<LinkTarget> link_;
  std::atomic<std::uint32_t> generation_{0};
  Clock::time_point armedFor_{};
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  bool writeScheduled_ = false;
  bool readWantsWrite_ = false;  // TLS: a read needs the socket writable first
  bool writeWantsRead_ = false;  // TLS: a write needs the socket readable first
  bool flushDeadlineArmed_ = false;
  bool handOverScheduled_ = false;
  bool moveScheduled_ = false;
  bool closed_ = false;
  bool linkUpLogged_ = false;
};

}  // namespace velon::relay
