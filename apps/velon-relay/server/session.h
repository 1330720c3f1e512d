#pragma once
// One accepted socket: its transport, its protocol connection, and the waits for readiness and
// for the connection's next deadline. Runs on the relay's one I/O thread.

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/logger.h"
#include "core/connection.h"
#include "core/hub.h"
#include "net/asio.h"
#include "server/transport.h"

namespace velon::relay {

class Session;

// What sessions share: the hub, a read buffer, and their owner's bookkeeping.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual Hub& hub() = 0;
  virtual std::span<std::uint8_t> readBuffer() = 0;
  virtual void forget(Session& session) = 0;
  virtual const Logger& logger() const = 0;
};

class Session final : public ConnectionOwner, public std::enable_shared_from_this<Session> {
 public:
  Session(SessionHost& host, boost::asio::ip::tcp::socket socket, std::string address, bool loopback);

  // Starts the TLS handshake (tls set) or the connection. The host keeps the session alive
  // until it calls forget.
  void start(TlsContext* tls);
  // Ends the connection without waiting for its queue.
  void close();
  // Writing what is queued before it closes (the restarting notice of a graceful stop).
  bool flushingLastFrames() const {
    return connection_ && connection_->ending() == Connection::Ending::AfterFlush;
  }

  void outputReady() override;

 private:
  using Clock = std::chrono::steady_clock;

  void handshake();
  void startConnection();
  void waitReadable();
  void waitWritable();
  void onReadable();
  void onWritable();
  void pumpRead();
  void pumpWrite();
  // After the connection was fed or its timer ran: close, or rearm the timer.
  void afterProtocol();
  void armTimer(Clock::time_point when);
  void dropBeforeConnection(DropReason reason);
  void logDrop(DropReason reason) const;

  SessionHost& host_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string address_;
  bool loopback_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Connection> connection_;
  Clock::time_point armedFor_{};
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  bool writeScheduled_ = false;
  bool readWantsWrite_ = false;  // TLS: a read needs the socket writable first
  bool writeWantsRead_ = false;  // TLS: a write needs the socket readable first
  bool flushDeadlineArmed_ = false;
  bool closed_ = false;
};

}  // namespace velon::relay
