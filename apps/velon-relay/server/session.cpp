/*
 * Carries one socket from acceptance or outgoing link to its end: an optional proxy header, an
 * optional TLS handshake, then a connection fed by reads and drained by writes. No step blocks;
 * each returns after asking for a wait, and the wait's handler resumes according to the stage.
 * Once a login is complete the session leaves its worker and arrives on a forwarding one, and
 * later moves between shards take the same path. Posted and waiting handlers carry the generation
 * they were made in, so those left behind on a former worker do nothing. Endings of every kind go
 * through close().
 */
#include "server/session.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "core/proxy_header.h"
#include "server/worker.h"

namespace velon::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

namespace {
// Reads in one turn before the session lets others run.
constexpr int kReadsPerTurn = 16;
}  // namespace

Session::Session(Worker& worker, UniqueFd fd, ClientAddress peer, Admitted admitted, Listener listener, bool fromProxy)
    : worker_(&worker),
      hub_(worker.shard().hub()),
      fd_(std::move(fd)),
      address_(peer),
      admitted_(admitted),
      listener_(listener),
      stage_(fromProxy ? Stage::ProxyHeader : Stage::Handshake) {}

// A link of this relay's own: no admission is passed in, and it starts at the handshake because
// this side is the TLS client.
Session::Session(Worker& worker, UniqueFd fd, ClientAddress peer, LinkTarget link)
    : worker_(&worker),
      hub_(worker.shard().hub()),
      fd_(std::move(fd)),
      address_(peer),
      listener_(Listener::Relay),
      stage_(Stage::Handshake),
      link_(std::move(link)) {}

Session::~Session() { releaseAdmission(); }

void Session::provedMesh() {
  // Another relay of the region: it does not take a share of its address's connections (it
  // may well share an address with clients, behind one NAT or on one host).
  if (admitted_.address) hub_.admission().releaseAddress(*admitted_.address);
  // Forgotten here so that releaseAdmission() does not give the same share back twice; the
  // connection's own slot stays taken until the session closes.
  admitted_.address.reset();
}

// Clearing the record at the end makes a second call harmless: close() calls this, and the
// destructor calls it again.
void Session::releaseAdmission() {
  if (admitted_.address) hub_.admission().releaseAddress(*admitted_.address);
  if (admitted_.connection) hub_.admission().releaseConnection();
  admitted_ = {};
}

void Session::start() {
  error_code ec;
  socket_ = std::make_unique<Descriptor>(worker_->io());
  socket_->assign(fd_.get(), ec);
  // Until assign succeeds the descriptor still belongs to fd_, so close() can free it there.
  if (ec) {
    socket_.reset();
    return close();
  }
  // socket_ owns the descriptor now; leaving it in fd_ as well would close it twice.
  fd_.release();
  timer_ = std::make_unique<asio::steady_timer>(worker_->io());
  if (worker_->stopping()) return close();
  // One deadline for the proxy's header and the TLS handshake.
  armTimer(Clock::now() + hub_.limits().tlsHandshakeDeadline);
  if (stage_ == Stage::ProxyHeader) return readProxyHeader();
  startTransport();
}

// Peeks rather than reads, so an incomplete header stays in the socket and is parsed again from
// its first byte at the next wake.
void Session::readProxyHeader() {
  std::array<std::uint8_t, kMaxProxyHeader> buffer;
  int fd = socket_->native_handle();
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return close();
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return waitReadable();
    return close();
  }
  auto header = parseProxyHeader(std::span(buffer.data(), static_cast<std::size_t>(n)));
  if (!header) return dropBeforeConnection(DropReason::BadProxyHeader);
  // The result has two layers: an error is a malformed header, an empty value an incomplete one,
  // and a value a whole header with its length.
  if (!*header) return waitReadable();  // the rest is on its way
  // Only the header leaves the socket; what follows is the client's (a TLS hello, a request).
  if (::recv(fd, buffer.data(), (*header)->length, MSG_DONTWAIT) != static_cast<ssize_t>((*header)->length)) {
    return close();
  }
  if ((*header)->source) {
    address_ = *(*header)->source;
    // The client's address is known only now, so its share is asked for here. It is recorded after
    // the grant, so a refused session has no share to give back.
    if (auto refusal = hub_.admission().admitAddress(address_.key(), Clock::now())) {
      return dropBeforeConnection(*refusal);
    }
    admitted_.address = address_.key();
  }
  stage_ = Stage::Handshake;
  startTransport();
}

void Session::startTransport() {
  // A link never falls back to plain TCP: without a mesh TLS context it is dropped.
  if (link_) {
    TlsClientContext* meshTls = worker_->server().meshTls();
    auto transport = meshTls != nullptr ? meshTls->connect(socket_->native_handle(), link_->hostHeader)
                                        : Result<std::unique_ptr<Transport>>(fail("no TLS for the mesh"));
    if (!transport) return dropBeforeConnection(DropReason::MeshLinkFailed);
    transport_ = std::move(*transport);
    return handshake();
  }
  TlsContext* tls = worker_->server().tls();
  // A plain transport has no handshake, so the session goes straight to its connection.
  if (listener_ == Listener::Figures || tls == nullptr) {
    transport_ = plainTransport(socket_->native_handle());
    return startConnection();
  }
  auto transport = tls->accept(socket_->native_handle());
  if (!transport) return dropBeforeConnection(DropReason::TlsHandshakeFailed);
  transport_ = std::move(*transport);
  handshake();
}

// Entered again from onReadable() and onWritable() until the transport reports an end.
void Session::handshake() {
  IoResult r = transport_->handshake();
  switch (r.status) {
    case IoResult::Status::Done:
      worker_->shard().metrics().tlsHandshakes.add();
      return startConnection();
    case IoResult::Status::WantRead:
      return waitReadable();
    case IoResult::Status::WantWrite:
      return waitWritable();
    case IoResult::Status::Closed:
    case IoResult::Status::Failed:
      return dropBeforeConnection(link_ ? DropReason::MeshLinkFailed : DropReason::TlsHandshakeFailed);
  }
}

// close() logs a reason only when a connection holds one, so a session that ends earlier has its
// reason counted and logged here first.
void Session::dropBeforeConnection(DropReason reason) {
  worker_->shard().metrics().count(reason);
  worker_->server().logDrop(address_, reason);
  close();
}

void Session::startConnection() {
  stage_ = Stage::Connected;
  connection_ = link_ ? std::make_unique<Connection>(worker_->shard(), *this, Clock::now(), *link_)
                      : std::make_unique<Connection>(worker_->shard(), *this, Clock::now(), listener_);
  // Replaces the handshake deadline with the connection's own. The read that follows does not wait
  // for the socket, since TLS may already hold bytes that came with the handshake.
  afterProtocol();
  pumpRead();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  if (connection_ && connection_->dropReason()) worker_->server().logDrop(address_, *connection_->dropReason());
  connection_.reset();  // leaves the directory: its peers hear that it is gone
  // Checked after the connection is gone, because its departure may itself have left mail for
  // peers.
  if (worker_->shard().hasMail()) worker_->scheduleMailFlush();
  timer_.reset();
  socket_.reset();  // closes the descriptor
  // Either owner may hold the descriptor, depending on how far start() or arrive() got, so both
  // are reset.
  fd_.reset();
  transport_.reset();
  releaseAdmission();
  if (link_) worker_->server().meshLinkClosed(link_->peer);
  worker_->forget(*this);
}

void Session::waitReadable() {
  if (readWaiting_ || closed_) return;
  readWaiting_ = true;
  socket_->async_wait(Descriptor::wait_read, [self = shared_from_this(), g = generation()](error_code ec) {
    // A stale handler returns before touching the flag: arrive() resets the flags, and the session
    // may already be running on another worker's thread.
    if (!self->current(g)) return;
    self->readWaiting_ = false;
    if (ec || self->closed_) return;
    self->onReadable();
  });
}

void Session::waitWritable() {
  if (writeWaiting_ || closed_) return;
  writeWaiting_ = true;
  socket_->async_wait(Descriptor::wait_write, [self = shared_from_this(), g = generation()](error_code ec) {
    if (!self->current(g)) return;
    self->writeWaiting_ = false;
    if (ec || self->closed_) return;
    self->onWritable();
  });
}

void Session::onReadable() {
  switch (stage_) {
    case Stage::ProxyHeader:
      return readProxyHeader();
    case Stage::Handshake:
      return handshake();
    case Stage::Connected:
      break;
  }
  // TLS may need incoming bytes before it can go on writing. The blocked write is retried first,
  // then reading resumes on the same wake.
  if (writeWantsRead_) {
    writeWantsRead_ = false;
    pumpWrite();
    if (closed_) return;
  }
  pumpRead();
}

void Session::onWritable() {
  if (stage_ == Stage::Handshake) return handshake();
  if (stage_ != Stage::Connected) return;
  // The mirror case: a read that had to send something first is resumed before ordinary output.
  if (readWantsWrite_) {
    readWantsWrite_ = false;
    pumpRead();
    if (closed_) return;
  }
  pumpWrite();
}

// Stops as soon as the phase is LoggedIn, leaving further input for the forwarding worker. With 40
// reads ready, the session takes 16, 16 and 8 over three turns, then waits.
void Session::pumpRead() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (closed_ || !connection_ || connection_->ending() != Connection::Ending::No ||
        connection_->phase() == Connection::Phase::LoggedIn) {
      return;
    }
    std::span<std::uint8_t> buffer = worker_->readBuffer();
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
  asio::post(worker_->io(), [self = shared_from_this(), g = generation()] {
    if (self->current(g)) self->pumpRead();
  });
}

// Several calls within one handler lead to a single posted write. While a wait for writability is
// pending nothing is posted, as onWritable() will write; between two workers there is no socket,
// and arrive() writes by itself.
void Session::outputReady() {
  if (writeScheduled_ || writeWaiting_ || closed_ || !socket_) return;
  writeScheduled_ = true;
  asio::post(worker_->io(), [self = shared_from_this(), g = generation()] {
    if (!self->current(g)) return;
    self->writeScheduled_ = false;
    if (!self->writeWaiting_) self->pumpWrite();
  });
}

void Session::pumpWrite() {
  // The login's answer leaves only from the forwarding worker, once the client is in the
  // directory: a client that has heard it is logged in can be reached at once.
  if (connection_ && connection_->phase() == Connection::Phase::LoggedIn) return;
  // Ended by a notice (another relay has its key now, or a mesh backlog): nothing more to write.
  if (!closed_ && connection_ && connection_->ending() == Connection::Ending::Now) return close();
  while (!closed_ && connection_ && !connection_->queue().empty()) {
    std::array<std::span<const std::uint8_t>, 64> buffers;
    std::size_t count = connection_->queue().peek(buffers);
    IoResult r = transport_->write(std::span(buffers.data(), count));
    // Progress is recorded before the status is looked at: if 600 of 1,000 bytes were taken, the
    // next peek must start at the remaining 400.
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
  // Reached with a connection only once its queue is empty, as the other ways out of the loop
  // return.
  if (!closed_ && connection_ && connection_->ending() == Connection::Ending::AfterFlush) close();
}

// Turns the connection's new state into action after it has started, received, been woken by its
// timer or joined a shard. Mail is scheduled before the ending is looked at, so a closing
// session's messages still go out.
void Session::afterProtocol() {
  if (closed_ || !connection_) return;
  if (link_ && !linkUpLogged_ && connection_->phase() == Connection::Phase::Ready) {
    linkUpLogged_ = true;
    worker_->server().logger().info("linked to a relay of the region", {{"peer", link_->name}});
  }
  if (worker_->shard().hasMail()) worker_->scheduleMailFlush();
  switch (connection_->ending()) {
    case Connection::Ending::Now:
      return close();
    case Connection::Ending::AfterFlush:
      if (connection_->queue().empty()) return close();
      // A client that stops reading does not hold its last answer here for long.
      if (!flushDeadlineArmed_) {
        // Set once, or each further call would push the deadline back. When it passes, the timer's
        // handler closes the session with its output unsent.
        flushDeadlineArmed_ = true;
        armTimer(Clock::now() + hub_.limits().upgradeDeadline);
      }
      return;
    case Connection::Ending::No:
      if (connection_->phase() == Connection::Phase::LoggedIn) return scheduleHandOver();
      return armTimer(connection_->nextWake());
  }
}

void Session::scheduleHandOver() {
  if (handOverScheduled_) return;
  handOverScheduled_ = true;
  // From a handler of its own: nothing of this worker's runs on the session after it has gone.
  asio::post(worker_->io(), [self = shared_from_this(), g = generation()] {
    if (self->current(g) && !self->closed_) self->handOver();
  });
}

// The state is checked again because it may have changed since the post. A failed check closes the
// session, whereas migrate() lets it carry on where it is.
void Session::handOver() {
  if (!connection_ || connection_->phase() != Connection::Phase::LoggedIn ||
      connection_->ending() != Connection::Ending::No || worker_->stopping()) {
    return close();
  }
  leaveFor(worker_->server().forwardingWorker(), std::nullopt);
}

void Session::moveRequested(std::uint32_t shard) {
  if (moveScheduled_ || closed_) return;
  moveScheduled_ = true;
  asio::post(worker_->io(), [self = shared_from_this(), g = generation(), shard] {
    if (!self->current(g) || self->closed_) return;
    // Cleared before the attempt, so a move that migrate() declines can be requested again.
    self->moveScheduled_ = false;
    self->migrate(shard);
  });
}

void Session::migrate(std::uint32_t shard) {
  if (!connection_ || connection_->phase() != Connection::Phase::Ready ||
      connection_->ending() != Connection::Ending::No || worker_->stopping() || shard == worker_->shard().index()) {
    return;
  }
  Worker& to = worker_->server().workerOfShard(shard);
  if (!to.shard().forwards()) return;
  // Called only after the last check that could decline the move.
  to.expect();
  leaveFor(to, shard);
}

// The order matters: waits are cancelled, the connection leaves its shard, the generation rises,
// and only then is the session posted. After the post the other worker may already be running it,
// so nothing here may touch it again.
void Session::leaveFor(Worker& to, std::optional<std::uint32_t> shard) {
  Worker& from = *worker_;
  timer_.reset();
  armedFor_ = {};
  // The descriptor keeps its number through release and assign, so transport_, which was made from
  // that number, moves along with its TLS state.
  fd_ = UniqueFd(socket_->release());  // cancels the waits; their handlers see the new generation
  socket_.reset();
  connection_->leaveShard(shard, Clock::now());
  generation_.fetch_add(1, std::memory_order_release);
  auto self = shared_from_this();
  from.forget(*this);
  asio::post(to.io(), [self = std::move(self), &to] { self->arrive(to); });
}

void Session::arrive(Worker& worker) {
  worker_ = &worker;
  worker.adopt(shared_from_this());
  // The old worker's handlers return without clearing these flags; left set, they would keep the
  // session from ever waiting, writing or moving again.
  readWaiting_ = writeWaiting_ = writeScheduled_ = handOverScheduled_ = moveScheduled_ = false;
  error_code ec;
  socket_ = std::make_unique<Descriptor>(worker.io());
  socket_->assign(fd_.get(), ec);
  if (ec) {
    socket_.reset();
    return close();
  }
  fd_.release();
  timer_ = std::make_unique<asio::steady_timer>(worker.io());
  if (worker.stopping()) return close();
  connection_->joinShard(worker.shard(), *this, Clock::now());
  // The login's answer, held back by pumpWrite() until now, can leave once the shard is joined.
  // Reading starts without a wait because the transport may already hold bytes.
  afterProtocol();
  pumpWrite();
  pumpRead();
}

void Session::armTimer(Clock::time_point when) {
  // An unchanged deadline keeps its running wait, so frequent calls from afterProtocol() cost
  // little.
  if (when == armedFor_ || closed_ || !timer_) return;
  armedFor_ = when;
  if (when == Clock::time_point::max()) {
    timer_->cancel();
    return;
  }
  timer_->expires_at(when);
  timer_->async_wait([self = shared_from_this(), g = generation(), when](error_code ec) {
    if (!self->current(g)) return;
    // Moving the deadline cannot recall a handler that is already queued. If the timer fires for
    // second 10 just as it is moved to 15, the old handler finds a different armedFor_ and
    // returns.
    if (ec || self->closed_ || self->armedFor_ != when) return;
    // Cleared so that the same instant can be armed again.
    self->armedFor_ = {};
    if (!self->connection_) {
      return self->dropBeforeConnection(self->stage_ == Stage::ProxyHeader ? DropReason::BadProxyHeader
                                                                             : DropReason::TlsHandshakeTimeout);
    }
    if (self->connection_->ending() != Connection::Ending::No) return self->close();
    self->connection_->onTimer(Clock::now());
    self->afterProtocol();
  });
}

}  // namespace velon::relay
