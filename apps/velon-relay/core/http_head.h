#pragma once
// The HTTP/1.1 request a relay connection starts with, read from bytes as they arrive: the
// request line and the few headers the relay acts on. Anything it cannot read is a bad request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"

namespace velon::relay {

struct RequestHead {
  std::string method;
  std::string target;  // path only: a query is cut off
  bool upgradeDerp = false;  // Upgrade names DERP (and it is a GET of the relay path)
  bool fastStart = false;    // Derp-Fast-Start: 1, the client needs no 101 answer
};

class RequestHeadReader {
 public:
  explicit RequestHeadReader(std::size_t limit) : limit_(limit) {}

  // Feeds bytes. Returns the head once it is complete (the bytes after it are in rest()),
  // nothing while more are needed, an error for a malformed or too long head.
  Result<std::optional<RequestHead>> feed(std::span<const std::uint8_t> bytes);
  // Bytes received after the end of the head (the first frames of a fast client).
  std::span<const std::uint8_t> rest() const;

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t headEnd_ = 0;
};

// The parsing of a complete head (without the final empty line); exposed for tests.
Result<RequestHead> parseRequestHead(std::string_view head);

}  // namespace velon::relay
