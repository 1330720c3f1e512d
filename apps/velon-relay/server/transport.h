#pragma once
// Non-blocking byte I/O on an accepted socket, plain or TLS. Every call returns at once; when
// it cannot go on, it says which readiness of the socket to wait for.

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"

namespace velon::relay {

struct IoResult {
  enum class Status { Done, WantRead, WantWrite, Closed, Failed };
  Status status = Status::Done;
  std::size_t bytes = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The TLS handshake; Done at once for plain TCP.
  virtual IoResult handshake() = 0;
  virtual IoResult read(std::span<std::uint8_t> buffer) = 0;
  // Writes from the buffers in order; bytes is how much was taken.
  virtual IoResult write(std::span<const std::span<const std::uint8_t>> buffers) = 0;
};

std::unique_ptr<Transport> plainTransport(int fd);

// Certificate and key, loaded from PEM files and loaded again on request; connections made
// before a reload keep the certificate they started with.
class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> load(std::string certFile, std::string keyFile);
  virtual ~TlsContext() = default;
  // Reads the files again; on failure the certificate in use stays.
  virtual Status reload() = 0;
  virtual Result<std::unique_ptr<Transport>> accept(int fd) = 0;
};

// TLS toward another relay of the region, with the usual checks: the chain up to a trusted
// authority (the system's, or those of a file) and the name the certificate must carry.
class TlsClientContext {
 public:
  // caFile empty: the system's authorities.
  static Result<std::unique_ptr<TlsClientContext>> create(const std::string& caFile);
  virtual ~TlsClientContext() = default;
  // serverName: a host name (sent as SNI) or an IP literal (checked against the certificate's
  // addresses).
  virtual Result<std::unique_ptr<Transport>> connect(int fd, const std::string& serverName) = 0;
};

}  // namespace velon::relay
