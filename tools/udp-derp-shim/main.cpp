// velon-udp-derp-shim: joins a UDP WireGuard implementation to a relay. It logs in to the relay
// with the node's key and carries datagrams between one local UDP port and one peer key: what
// arrives on the port goes to the peer through the relay, and what the peer sends comes back
// to the address the last datagram came from. The interop test puts it between wireguard-go
// and the relay.

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/flags.h"
#include "net/asio.h"
#include "net/uninherited.h"
#include "tunnelnet/derp/client.h"

namespace {

using namespace velon;
using namespace velon::tunnelnet;
namespace asio = boost::asio;
using asio::ip::udp;

Result<std::string> readTrimmed(const std::string& path) {
  auto text = VELON_TRY(readFile(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

int run(int argc, char** argv) {
  std::string keyFile, regionFile, peerText, listen = "127.0.0.1";
  std::int64_t port = 0;
  bool plain = false;
  FlagSet flags("velon-udp-derp-shim", std::cerr);
  flags.addString("key-file", &keyFile, "file holding the node private key (privkey:...)");
  flags.addString("region-file", &regionFile, "region record of the relay to log in to");
  flags.addString("peer", &peerText, "public key (nodekey:...) the datagrams are for");
  flags.addString("listen", &listen, "IPv4 address of the UDP port");
  flags.addInt("port", &port, "UDP port; 0 picks a free one (printed)");
  flags.addBool("plain", &plain, "connect to the relay by plain TCP (plain test relays)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.parse(args)) return 2;

  auto fatal = [](const Error& err) {
    std::cerr << "Error: " << err.text() << "\n";
    return 1;
  };
  auto keyText = readTrimmed(keyFile);
  if (!keyText) return fatal(Error::wrap(keyText.error(), "read node key"));
  auto key = parseNodePrivateKey(*keyText);
  if (!key) return fatal(key.error());
  auto peer = parseNodePublicKey(peerText);
  if (!peer) return fatal(peer.error());
  auto regionText = readFile(regionFile);
  if (!regionText) return fatal(Error::wrap(regionText.error(), "read relay region"));
  auto region = derp::parseRegion(*regionText);
  if (!region) return fatal(Error::wrap(region.error(), "decode relay region"));

  asio::io_context io;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(listen, ec);
  if (ec) return fatal(Error("invalid --listen address " + listen));
  udp::socket socket(io);
  net::openUninherited(socket, udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(address, static_cast<unsigned short>(port)), ec);
  if (ec) return fatal(Error("listen on UDP " + listen + ": " + ec.message()));

  std::mutex mu;
  std::optional<udp::endpoint> local;  // where the UDP side last spoke from
  derp::ClientOptions options;
  options.privateKey = *key;
  options.region = *region;
  if (plain) options.dial = derp::dialNodePlainForTests;
  options.onPacket = [&](const NodePublicKey& source, std::span<const std::uint8_t> packet) {
    if (source != *peer) return;  // only the one peer is carried
    std::optional<udp::endpoint> to;
    {
      std::lock_guard lock(mu);
      to = local;
    }
    if (!to) return;
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(packet.data(), packet.size()), *to, 0, ignored);
  };
  auto client = derp::Client::start(std::move(options));
  if (!client) return fatal(Error::wrap(client.error(), "connect to relay"));

  std::cout << "port " << socket.local_endpoint().port() << std::endl;
  std::vector<std::uint8_t> buffer(derp::kMaxPacketSize);
  for (;;) {
    udp::endpoint from;
    std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) {
      if (ec == asio::error::message_size || ec == asio::error::connection_refused) continue;
      return fatal(Error("receive: " + ec.message()));
    }
    {
      std::lock_guard lock(mu);
      local = from;
    }
    // Sending fails while the relay is reconnecting; WireGuard retries on its own.
    (void)(*client)->send(*peer, std::span(buffer.data(), n));
  }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
