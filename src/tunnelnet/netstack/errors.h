#pragma once
// The errors a connection reports besides the base library's kTimeout (a deadline passed),
// kEndOfFile (the peer finished sending) and kClosed (closed or aborted here, or the stack
// closed). Compare with velon::is(err, sentinel).

#include <cstddef>

#include "base/error.h"

namespace velon::tunnelnet::netstack {

extern const Sentinel kConnectionReset;     // "connection reset by peer"
extern const Sentinel kConnectionRefused;   // "connection refused"
extern const Sentinel kConnectionTimedOut;  // "connection timed out": retransmissions gave up
extern const Sentinel kConnectionAborted;   // "connection aborted": the owner cut the peer off

// Attached to a failed write: how many leading bytes were queued before it failed (they are
// still sent).
struct PartialWrite {
  std::size_t written = 0;
};

}  // namespace velon::tunnelnet::netstack
