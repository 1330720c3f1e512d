#pragma once
// A connected byte stream with blocking calls that a Context can cut short. Plain TCP and TLS
// streams share this interface, so the HTTP client and the relay client work over either.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velon::net {

// The two ends of a socket: IP address texts ("127.0.0.1", "::1") and ports.
struct StreamAddresses {
  std::string local;
  std::string remote;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into buffer (which must not be empty). The end of the stream is the
  // kEndOfFile error. A context that ends during a call closes the stream (half-done reads and
  // writes leave nothing worth keeping) and the call fails with the context's error.
  virtual Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) = 0;

  // Writes all of data, or fails.
  virtual Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) = 0;

  // Ends the connection: wakes blocked calls, later calls fail with kClosed. Safe from any thread,
  // any number of times.
  virtual void close() = 0;

  // The ends of a socket underneath; nullopt where there is none.
  virtual std::optional<StreamAddresses> addresses() const { return std::nullopt; }
  // The system's limit for unacknowledged data on the socket underneath, as it reads it back;
  // nullopt where there is no socket or the system does not say.
  virtual std::optional<std::chrono::milliseconds> userTimeout() const { return std::nullopt; }

  // One reader and one writer may use a stream at the same time from two threads; two readers
  // (or two writers) may not.
};

// Reads exactly buffer.size() bytes.
Status readFull(const Context& ctx, Stream& stream, std::span<std::uint8_t> buffer);

}  // namespace velon::net
