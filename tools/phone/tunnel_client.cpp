#include "phone/tunnel_client.h"

#include <vector>

#include "tunnelnet/endpoint/address.h"

namespace velon::phone {

namespace {

// Names what went wrong in words a person at the phone can act on; the cause stays attached.
Error unreachable(const Error& err, const Context& ctx) {
  // The dial bounds itself by a child of ctx with the same deadline, which may fire first.
  bool late = is(err, kDeadlineExceeded) || is(err, kTimeout) || (ctx.err() && is(*ctx.err(), kDeadlineExceeded));
  if (late) {
    return Error::wrap(err, "the bridge did not answer through its relay in time (is it running, and is this phone still paired with it?)");
  }
  return Error::wrap(err, "reach the bridge through the tunnel");
}

}  // namespace

Result<std::string> readLine(tunnelnet::Connection& conn, std::size_t limit) {
  std::string line;
  std::vector<std::uint8_t> buffer(4096);
  while (line.size() < limit) {
    std::size_t want = std::min(buffer.size(), limit - line.size());
    auto n = conn.read(std::span(buffer.data(), want));
    if (!n) {
      if (is(n.error(), kEndOfFile) && !line.empty()) return line;
      return std::unexpected(n.error());
    }
    auto chunk = std::string_view(reinterpret_cast<const char*>(buffer.data()), *n);
    std::size_t end = chunk.find('\n');
    if (end != std::string_view::npos) {
      line.append(chunk.substr(0, end + 1));
      return line;
    }
    line.append(chunk);
  }
  return fail("the answer is longer than " + std::to_string(limit) + " bytes");
}

Result<std::unique_ptr<TunnelClient>> TunnelClient::start(const Context& ctx, TunnelOptions options) {
  auto address = VELON_TRY_WRAP(tunnelnet::parseAddress(options.bridgeAddress), "read the bridge's address");
  if (options.relay) address.regions = {*options.relay};
  if (address.regions.empty()) return fail("the bridge's address names no relay region");

  tunnelnet::EndpointOptions endpointOptions;
  endpointOptions.privateKey = options.key;
  // Only the bridge we dial may talk to us, so this key protects nothing; it is required.
  endpointOptions.presharedKey = VELON_TRY_WRAP(tunnelnet::generatePresharedKey(), "generate pre-shared key");
  endpointOptions.region = address.regions.front();
  endpointOptions.log = std::move(options.log);
  // A bridge whose relay connection is being replaced is back within moments: a handshake that
  // the relay answered with "not here" is tried again soon, not after the full 5 s.
  endpointOptions.retryAfterPeerGone = kRetryAfterPeerGone;
  if (options.tune) options.tune(endpointOptions);
  auto endpoint = VELON_TRY_WRAP(tunnelnet::Endpoint::start(ctx, std::move(endpointOptions)), "start tunnel");
  return std::unique_ptr<TunnelClient>(new TunnelClient(std::move(endpoint), tunnelnet::formatAddress(address)));
}

TunnelClient::TunnelClient(std::unique_ptr<tunnelnet::Endpoint> endpoint, std::string bridgeAddress)
    : endpoint_(std::move(endpoint)), bridgeAddress_(std::move(bridgeAddress)) {}

TunnelClient::~TunnelClient() { (void)close(); }

tunnelnet::NodePublicKey TunnelClient::publicKey() const { return endpoint_->publicKey(); }

Status TunnelClient::close() { return endpoint_->close(); }

Result<Reply> TunnelClient::send(const Context& ctx, const protocol::Command& command) {
  auto conn = endpoint_->dial(ctx, bridgeAddress_, kCommandPort);
  if (!conn) return fail(unreachable(conn.error(), ctx));
  // The connection's own deadline ends blocked reads and writes; a cancelled context (Ctrl+C)
  // closes the connection, which ends them too.
  if (auto deadline = ctx.deadline()) (*conn)->setDeadline(*deadline);
  auto* raw = conn->get();
  DoneRegistration closing = ctx.onDone([raw] { (void)raw->close(); });

  std::string line = protocol::encodeCommand(command) + "\n";
  if (auto written = (*conn)->write(line); !written) {
    return wrap(ctx.done() ? Error(*ctx.err()) : written.error(), "send the command");
  }
  auto received = readLine(**conn, kMaxResponseBytes);
  closing.release();
  (void)(*conn)->close();
  if (!received) {
    if (is(received.error(), kEndOfFile)) return fail("the bridge closed the connection without an answer");
    // The connection's deadline is the context's, so either may notice it first.
    bool late = is(received.error(), kTimeout) || (ctx.err() && is(*ctx.err(), kDeadlineExceeded));
    if (late) return fail("no answer from the bridge in time");
    if (ctx.done()) return wrap(*ctx.err(), "no answer from the bridge");
    return wrap(received.error(), "read the answer");
  }
  Reply reply;
  reply.line = std::move(*received);
  if (!reply.line.empty() && reply.line.back() == '\n') reply.line.pop_back();
  auto response = protocol::decodeResponse(reply.line);
  if (!response) return wrap(response.error(), "the bridge's answer is not a response");
  reply.response = std::move(*response);
  return reply;
}

}  // namespace velon::phone
