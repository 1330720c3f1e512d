/*
 * Takes one client socket from handshake to close in non-blocking steps. Once the transport is
 * ready, a Connection receives the bytes that pumpRead() reads, and pumpWrite() empties its queue.
 * A step that gets WantRead or WantWrite waits on the socket, and the wait's handler resumes it
 * through onReadable() or onWritable(). One timer serves the handshake deadline, the connection's
 * next wake and the last flush in turn. Many steps can end in close(), so callers check closed_
 * before they go on.
 */
#include "server/session.h"

namespace velon::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Reads in one turn before the session lets others run.
constexpr int kReadsPerTurn = 16;
}  // namespace

Session::Session(SessionHost& host, tcp::socket socket, std::string address, bool loopback)
    : host_(host),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      address_(std::move(address)),
      loopback_(loopback) {}

void Session::start(TlsContext* tls) {
  if (tls == nullptr) {
    transport_ = plainTransport(socket_.native_handle());
    return startConnection();
  }
  auto transport = tls->accept(socket_.native_handle());
  if (!transport) return dropBeforeConnection(DropReason::TlsHandshakeFailed);
  transport_ = std::move(*transport);
  // Covers the whole handshake, however many waits it takes. The timer's handler knows by the
  // absent connection_ that the handshake is what ran out of time.
  armTimer(Clock::now() + host_.hub().limits().tlsHandshakeDeadline);
  handshake();
}

// Called again on each readiness until it is done or fails; without a connection_, onReadable()
// and onWritable() both lead back here.
void Session::handshake() {
  IoResult r = transport_->handshake();
  switch (r.status) {
    case IoResult::Status::Done:
      return startConnection();
    case IoResult::Status::WantRead:
      return waitReadable();
    case IoResult::Status::WantWrite:
      return waitWritable();
    case IoResult::Status::Closed:
    case IoResult::Status::Failed:
      return dropBeforeConnection(DropReason::TlsHandshakeFailed);
  }
}

void Session::dropBeforeConnection(DropReason reason) {
  host_.hub().metrics().count(reason);
  logDrop(reason);
  close();
}

void Session::logDrop(DropReason reason) const {
  if (host_.logger().enabled(LogLevel::Debug)) {
    host_.logger().debug("dropped a client", {{"address", address_}, {"reason", nameOf(reason)}});
  }
}

void Session::startConnection() {
  connection_ = std::make_unique<Connection>(host_.hub(), *this, loopback_, Clock::now());
  // Replaces the handshake deadline with the connection's own first wake.
  afterProtocol();
  pumpRead();
}

void Session::close() {
  if (closed_) return;
  // Set first, so that a nested close() and handlers already queued find the session closed.
  closed_ = true;
  // The reason has to be read before the connection is destroyed.
  if (connection_ && connection_->dropReason()) logDrop(*connection_->dropReason());
  connection_.reset();  // leaves the hub: its peers hear that it is gone
  error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
  transport_.reset();
  // Pairs with admit() in onAccepted(); a refused socket never gets a Session, so it has nothing
  // to release.
  host_.hub().release(address_);
  // Comes last because the host drops its reference here. The caller's own shared_ptr keeps the
  // object alive for the closed_ checks that follow.
  host_.forget(*this);
}

void Session::waitReadable() {
  // At most one wait of each kind is pending, however often the pumps ask.
  if (readWaiting_ || closed_) return;
  readWaiting_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->readWaiting_ = false;
    if (ec || self->closed_) return;
    self->onReadable();
  });
}

void Session::waitWritable() {
  if (writeWaiting_ || closed_) return;
  writeWaiting_ = true;
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
    self->writeWaiting_ = false;
    if (ec || self->closed_) return;
    self->onWritable();
  });
}

void Session::onReadable() {
  if (!connection_) return handshake();
  // The write that was held up goes first; it may close the session, hence the check before
  // reading.
  if (writeWantsRead_) {
    writeWantsRead_ = false;
    pumpWrite();
    if (closed_) return;
  }
  pumpRead();
}

void Session::onWritable() {
  if (!connection_) return handshake();
  if (readWantsWrite_) {
    readWantsWrite_ = false;
    pumpRead();
    if (closed_) return;
  }
  pumpWrite();
}

void Session::pumpRead() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    // Checked on each pass, since the bytes just received may have closed the session or begun its
    // ending; after that, input is no longer read.
    if (closed_ || !connection_ || connection_->ending() != Connection::Ending::No) return;
    // The buffer is shared by the sessions, so its bytes hold only until the next read by any of
    // them.
    std::span<std::uint8_t> buffer = host_.readBuffer();
    IoResult r = transport_->read(buffer);
    switch (r.status) {
      case IoResult::Status::Done:
        connection_->receive(buffer.first(r.bytes), Clock::now());
        afterProtocol();
        continue;
      case IoResult::Status::WantRead:
        return waitReadable();
      case IoResult::Status::WantWrite:
        readWantsWrite_ = true;
        return waitWritable();
      case IoResult::Status::Closed:
      case IoResult::Status::Failed:
        return close();
    }
  }
  // Turn over: come back after the others, sooner than the socket would say when the
  // transport holds bytes already.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pumpRead(); });
}

void Session::outputReady() {
  // A pending write wait needs no extra post, because onWritable() ends in pumpWrite().
  if (writeScheduled_ || writeWaiting_ || closed_) return;
  writeScheduled_ = true;
  // Posted, not called: pumpWrite() can reach close(), which would destroy the connection while
  // the caller may still be inside it. Several calls in one turn also share one write.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->writeScheduled_ = false;
    if (!self->writeWaiting_) self->pumpWrite();
  });
}

void Session::pumpWrite() {
  while (!closed_ && connection_ && !connection_->queue().empty()) {
    std::array<std::span<const std::uint8_t>, 64> buffers;
    std::size_t count = connection_->queue().peek(buffers);
    IoResult r = transport_->write(std::span(buffers.data(), count));
    // Comes before the status is looked at, because a TLS write can report bytes taken together
    // with a failure.
    if (r.bytes > 0) connection_->wrote(r.bytes);
    switch (r.status) {
      case IoResult::Status::Done:
        continue;
      case IoResult::Status::WantWrite:
        return waitWritable();
      case IoResult::Status::WantRead:
        writeWantsRead_ = true;
        return waitReadable();
      case IoResult::Status::Closed:
      case IoResult::Status::Failed:
        return close();
    }
  }
  if (!closed_ && connection_ && connection_->ending() == Connection::Ending::AfterFlush) close();
}

void Session::afterProtocol() {
  if (closed_ || !connection_) return;
  switch (connection_->ending()) {
    case Connection::Ending::Now:
      return close();
    case Connection::Ending::AfterFlush:
      if (connection_->queue().empty()) return close();
      // A client that stops reading does not hold its last answer here for long.
      if (!flushDeadlineArmed_) {
        // Armed once, so that later calls do not push the deadline back.
        flushDeadlineArmed_ = true;
        armTimer(Clock::now() + host_.hub().limits().upgradeDeadline);
      }
      return;
    case Connection::Ending::No:
      return armTimer(connection_->nextWake());
  }
}

void Session::armTimer(Clock::time_point when) {
  // Called after every read, so an unchanged deadline leaves the timer alone. A time of max()
  // means no deadline.
  if (when == armedFor_ || closed_) return;
  armedFor_ = when;
  if (when == Clock::time_point::max()) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this(), when](error_code ec) {
    // Rearming cannot recall a handler that is already queued. If the timer was set for T1 and
    // then for T2, a late T1 handler finds T2 in armedFor_ and does nothing.
    if (ec || self->closed_ || self->armedFor_ != when) return;
    // Cleared so that the same time point can be armed again.
    self->armedFor_ = {};
    if (!self->connection_) return self->dropBeforeConnection(DropReason::TlsHandshakeTimeout);
    if (self->connection_->ending() != Connection::Ending::No) return self->close();
    self->connection_->onTimer(Clock::now());
    self->afterProtocol();
  });
}

}  // namespace velon::relay
