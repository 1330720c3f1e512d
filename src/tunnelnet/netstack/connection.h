#pragma once
// One TCP connection of a Stack, with blocking calls that are safe to use from any thread.
//
// Results:
//   read   bytes (at least one), or kEndOfFile once the peer's FIN has been read up to,
//          kTimeout after the read deadline, the context's error when it ends first,
//          kConnectionReset / kConnectionTimedOut / kConnectionAborted when the connection
//          broke, kClosed after close()/abort() here or when the stack closed.
//   write  blocks until every byte is queued in the send buffer (not until acknowledged);
//          fails like read (kTimeout after the write deadline), and after closeWrite() with
//          kClosed. A failed write carries a PartialWrite payload with the bytes it queued.
// Deadlines are absolute times of std::chrono::steady_clock (real time, whatever clock the
// stack's protocol timers use). A deadline in the past makes calls fail at once even when
// data is available; changing a deadline affects calls already blocked.
//
// Destroying the last reference closes the connection (like close()).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnelnet/netstack/errors.h"
#include "tunnelnet/netstack/ipv4.h"
#include "tunnelnet/netstack/peer_id.h"
#include "tunnelnet/netstack/tcb.h"

namespace velon::tunnelnet::netstack {

struct StackCore;
struct ConnectionState;

struct Ipv4Endpoint {
  Ipv4Address address;
  std::uint16_t port = 0;
  std::string toString() const;  // "100.64.0.1:4100"
  auto operator<=>(const Ipv4Endpoint&) const = default;
};

class Connection {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  Connection(std::shared_ptr<StackCore> core, std::shared_ptr<ConnectionState> state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Context& ctx);
  Result<std::size_t> write(std::span<const std::uint8_t> data);
  Result<std::size_t> write(std::span<const std::uint8_t> data, const Context& ctx);

  // Sends FIN after the queued data; reading goes on until the peer's FIN.
  Status closeWrite();
  // Sends FIN after the queued data (which is still delivered in the background) and ends
  // reading: data the peer sends from now on is acknowledged and dropped. A second close
  // fails with kClosed.
  Status close();
  // Resets the connection at once; queued data is dropped.
  void abort();

  void setReadDeadline(Deadline deadline);
  void setWriteDeadline(Deadline deadline);
  void setDeadline(Deadline deadline);

  Ipv4Endpoint localEndpoint() const;
  Ipv4Endpoint remoteEndpoint() const;
  Ipv4Address remoteAddress() const { return remoteEndpoint().address; }
  // The peer whose segments reach this connection and to whom it sends.
  const PeerId& peer() const;
  // The group whose limits it counts in (StackOptions::groupOf); the peer itself for
  // connections we opened.
  const PeerId& group() const;
  TcpState state() const;

 private:
  Result<std::size_t> readImpl(std::span<std::uint8_t> buffer, const Context* ctx);
  Result<std::size_t> writeImpl(std::span<const std::uint8_t> data, const Context* ctx);

  std::shared_ptr<StackCore> core_;
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace velon::tunnelnet::netstack
