/*
 * Wraps a shared netstack connection: calls are forwarded to it, and the one piece of state added
 * here is a flag that lets close act once.
 */
#include "tunnelnet/endpoint/connection.h"

#include "tunnelnet/netstack/connection.h"

namespace velon::tunnelnet {

Connection::Connection(std::shared_ptr<netstack::Connection> conn) : conn_(std::move(conn)) {}

// Dropping conn_ would release just one reference, which need not be the last, so the close is
// explicit. After an earlier close it does nothing.
Connection::~Connection() { (void)close(); }

Result<std::size_t> Connection::read(std::span<std::uint8_t> buffer) { return conn_->read(buffer); }

Status Connection::write(std::span<const std::uint8_t> data) {
  VELON_TRY(conn_->write(data));
  return {};
}

Status Connection::write(std::string_view data) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void Connection::setDeadline(Clock::time_point deadline) { conn_->setDeadline(deadline); }
void Connection::setReadDeadline(Clock::time_point deadline) { conn_->setReadDeadline(deadline); }
void Connection::setWriteDeadline(Clock::time_point deadline) { conn_->setWriteDeadline(deadline); }

Status Connection::closeWrite() { return conn_->closeWrite(); }

Status Connection::close() {
  // exchange sets the flag and returns its old value in one step, so of two threads closing at
  // once just one reaches conn_. The other returns success without waiting for it, and a close
  // that failed is not tried again.
  if (closed_.exchange(true)) return {};
  return conn_->close();
}

NodePublicKey Connection::peer() const { return NodePublicKey{conn_->peer().bytes}; }
std::uint32_t Connection::remoteAddress() const { return conn_->remoteEndpoint().address.value(); }
std::uint16_t Connection::remotePort() const { return conn_->remoteEndpoint().port; }
std::uint32_t Connection::localAddress() const { return conn_->localEndpoint().address.value(); }
std::uint16_t Connection::localPort() const { return conn_->localEndpoint().port; }

}  // namespace velon::tunnelnet
