#pragma once
// One TCP connection inside the tunnel, with blocking calls bounded by deadlines. Reads and
// writes may run on two threads at once; close may come from any thread and wakes both.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet {

namespace netstack {
class Connection;
}  // namespace netstack

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(std::shared_ptr<netstack::Connection> conn);
  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // At least one byte; kEndOfFile once the peer has closed its side, kTimeout past the read
  // deadline, kClosed after close.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // All of data, or an error (kTimeout past the write deadline, a reset, kClosed).
  Status write(std::span<const std::uint8_t> data);
  Status write(std::string_view data);

  void setDeadline(Clock::time_point deadline);
  void setReadDeadline(Clock::time_point deadline);
  void setWriteDeadline(Clock::time_point deadline);

  // Ends our sending side (FIN) and keeps reading.
  Status closeWrite();
  // Closes both sides gracefully; later calls do nothing.
  Status close();

  // The peer whose session carries this connection. Trust it rather than remoteAddress():
  // two peers can derive the same tunnel address.
  NodePublicKey peer() const;
  std::uint32_t remoteAddress() const;
  std::uint16_t remotePort() const;
  std::uint32_t localAddress() const;
  std::uint16_t localPort() const;

 private:
  std::shared_ptr<netstack::Connection> conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace velon::tunnelnet
