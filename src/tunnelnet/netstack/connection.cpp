/*
 * Turns a TCP state machine that never waits into blocking calls. Each operation locks the core
 * mutex, lets c.tcb act, then hands the packets it emitted to the core through queue, settle and
 * finish, in that order. A call that cannot progress sleeps on a condition variable and repeats
 * all its checks on waking, so a changed deadline or an ended context only has to wake it.
 * Connection state is shared with the core and guarded by its mutex, except for the fields fixed
 * at creation.
 */
#include "tunnelnet/netstack/connection.h"

#include "tunnelnet/netstack/stack_core.h"

namespace velon::tunnelnet::netstack {

namespace {

using RealClock = std::chrono::steady_clock;

bool passed(const Connection::Deadline& deadline) {
  return deadline && RealClock::now() >= *deadline;
}

// The error of a connection that can no longer carry data, if it is one.
std::optional<Error> brokenError(const StackCore& core, const ConnectionState& c) {
  // The order decides which cause is reported: closing on this side hides an abort reason, and an
  // abort reason hides the state machine's own error.
  if (core.closed || c.userClosed) return Error(kClosed);
  if (c.abortedBy) return Error(*c.abortedBy);
  switch (c.tcb.error()) {
    case TcbError::Reset: return Error(kConnectionReset);
    case TcbError::TimedOut: return Error(kConnectionTimedOut);
    case TcbError::Refused: return Error(kConnectionRefused);
    case TcbError::None: break;
  }
  return std::nullopt;
}

// Wakes the connection's blocked calls when ctx ends.
DoneRegistration watchContext(const Context* ctx, const std::shared_ptr<StackCore>& core,
                              const std::shared_ptr<ConnectionState>& state) {
  if (!ctx) return {};
  // Taking the mutex keeps the wakeup from falling between a caller's context check and its wait,
  // where it would be lost. The captured pointers keep both objects alive for as long as the
  // callback exists.
  return ctx->onDone([core, state] {
    std::lock_guard lock(core->mutex);
    state->wakeAll();
  });
}

// Returns on a notification, a timeout or a spurious wakeup without saying which, so callers must
// loop and test their conditions again.
void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
          const Connection::Deadline& deadline) {
  if (deadline) {
    cv.wait_until(lock, *deadline);
  } else {
    cv.wait(lock);
  }
}

std::unexpected<Error> failWrite(Error err, std::size_t written) {
  err.withPayload(PartialWrite{written});
  return std::unexpected<Error>(std::move(err));
}

}  // namespace

std::string Ipv4Endpoint::toString() const { return address.toString() + ":" + std::to_string(port); }

Connection::Connection(std::shared_ptr<StackCore> core, std::shared_ptr<ConnectionState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

// Closing after an explicit close() or abort() just yields kClosed, which is of no interest here.
Connection::~Connection() { (void)close(); }

Result<std::size_t> Connection::read(std::span<std::uint8_t> buffer) {
  return readImpl(buffer, nullptr);
}

Result<std::size_t> Connection::read(std::span<std::uint8_t> buffer, const Context& ctx) {
  return readImpl(buffer, &ctx);
}

Result<std::size_t> Connection::write(std::span<const std::uint8_t> data) {
  return writeImpl(data, nullptr);
}

Result<std::size_t> Connection::write(std::span<const std::uint8_t> data, const Context& ctx) {
  return writeImpl(data, &ctx);
}

Result<std::size_t> Connection::readImpl(std::span<std::uint8_t> buffer, const Context* ctx) {
  // Declared before the lock so that it is destroyed after the mutex is released; the callback
  // needs that same mutex.
  DoneRegistration watch = watchContext(ctx, core_, state_);
  std::unique_lock lock(core_->mutex);
  ConnectionState& c = *state_;
  for (;;) {
    if (core_->closed || c.userClosed) return fail(kClosed);
    if (passed(c.readDeadline)) return fail(kTimeout);
    if (ctx) {
      if (auto err = ctx->err()) return fail(*err);
    }
    // Buffered bytes are handed out before brokenError is consulted, so data that arrived ahead of
    // a reset can still be read. A local close, a passed deadline or an ended context has already
    // won by this point.
    if (c.tcb.readable() > 0) {
      if (buffer.empty()) return 0;
      PacketQueue out;
      std::size_t n = c.tcb.read(buffer, core_->now(), out);
      core_->queue(out, state_->key.peer);
      core_->settle(state_);
      core_->finish(lock);
      return n;
    }
    if (auto err = brokenError(*core_, c)) return fail(*err);
    // Reached only with nothing left to read, so end of file comes after the last byte.
    if (c.tcb.finReceived()) return fail(kEndOfFile);
    if (c.tcb.state() == TcpState::Closed) return fail(kClosed);
    // An empty buffer never blocks, but it does report the errors and the end of file tested
    // above.
    if (buffer.empty()) return 0;
    wait(lock, c.changed, c.readDeadline);
  }
}

Result<std::size_t> Connection::writeImpl(std::span<const std::uint8_t> data,
                                          const Context* ctx) {
  DoneRegistration watch = watchContext(ctx, core_, state_);
  std::unique_lock lock(core_->mutex);
  ConnectionState& c = *state_;
  std::size_t written = 0;
  for (;;) {
    if (auto err = brokenError(*core_, c)) return failWrite(*err, written);
    if (c.tcb.writeClosed() || c.tcb.state() == TcpState::Closed) {
      return failWrite(kClosed, written);
    }
    if (passed(c.writeDeadline)) return failWrite(kTimeout, written);
    if (ctx) {
      if (auto err = ctx->err()) return failWrite(*err, written);
    }
    PacketQueue out;
    // Takes as much as the state machine accepts now. If 10 bytes are offered and 4 are taken,
    // written becomes 4 and the next pass offers the other 6.
    std::size_t n = c.tcb.write(data.subspan(written), core_->now(), out);
    written += n;
    if (n > 0 || !out.empty()) {
      core_->queue(out, state_->key.peer);
      core_->settle(state_);
      core_->flush(lock);  // the lock may have been released meanwhile: check again
    }
    // An empty write gets here on its first pass and returns 0, provided the checks above let it
    // through.
    if (written == data.size()) {
      core_->finish(lock);
      return written;
    }
    // Try again before sleeping: room may have opened while flush had the lock released, and that
    // notification would not be repeated.
    if (n > 0) continue;
    wait(lock, c.writable, c.writeDeadline);
  }
}

Status Connection::closeWrite() {
  std::unique_lock lock(core_->mutex);
  ConnectionState& c = *state_;
  if (core_->closed || c.userClosed) return fail(kClosed);
  PacketQueue out;
  c.tcb.closeWrite(core_->now(), out);
  core_->queue(out, state_->key.peer);
  core_->settle(state_);
  core_->finish(lock);
  return {};
}

Status Connection::close() {
  std::unique_lock lock(core_->mutex);
  ConnectionState& c = *state_;
  if (c.userClosed) return fail(kClosed);
  // Set even when the stack is already closed, so the first close succeeds and later ones fail.
  c.userClosed = true;
  if (core_->closed) return {};
  PacketQueue out;
  c.tcb.close(core_->now(), out);
  core_->queue(out, state_->key.peer);
  core_->settle(state_);
  core_->finish(lock);
  return {};
}

void Connection::abort() {
  std::unique_lock lock(core_->mutex);
  ConnectionState& c = *state_;
  // Unlike close(), this does not stop when userClosed is already set, so a connection still
  // sending its queued data after close() can be cut off.
  c.userClosed = true;
  if (core_->closed) return;
  PacketQueue out;
  c.tcb.abort(out);
  core_->queue(out, state_->key.peer);
  core_->settle(state_);
  core_->finish(lock);
}

void Connection::setReadDeadline(Deadline deadline) {
  std::lock_guard lock(core_->mutex);
  state_->readDeadline = deadline;
  // A blocked call is still waiting on the old deadline; waking it makes it wait again with the
  // new one.
  state_->wakeAll();
}

void Connection::setWriteDeadline(Deadline deadline) {
  std::lock_guard lock(core_->mutex);
  state_->writeDeadline = deadline;
  state_->wakeAll();
}

void Connection::setDeadline(Deadline deadline) {
  std::lock_guard lock(core_->mutex);
  state_->readDeadline = deadline;
  state_->writeDeadline = deadline;
  state_->wakeAll();
}

Ipv4Endpoint Connection::localEndpoint() const {
  const auto& a = state_->tcb.address();  // fixed at creation: no lock needed
  return {a.localAddress, a.localPort};
}

Ipv4Endpoint Connection::remoteEndpoint() const {
  const auto& a = state_->tcb.address();
  return {a.remoteAddress, a.remotePort};
}

const PeerId& Connection::peer() const { return state_->key.peer; }  // fixed at creation
const PeerId& Connection::group() const { return state_->group; }   // likewise

TcpState Connection::state() const {
  std::lock_guard lock(core_->mutex);
  return state_->tcb.state();
}

}  // namespace velon::tunnelnet::netstack
