// The client side of a relay connection fed what a relay sends, in pieces. With the first
// input bit set the target plays an honest relay up to the login (upgrade answer, its key, a
// sealed ServerInfo) so that the input then drives the session after login; otherwise the
// input is the whole answer from the first byte, the upgrade included.

#include <fuzzer/FuzzedDataProvider.h>

#include "fixed_key.h"
#include "support.h"
#include "tunnelnet/derp/client_session.h"

using namespace velon;
using namespace velon::tunnelnet;
using namespace velon::tunnelnet::derp;

namespace {

void checkEvents(ClientSession& session) {
  for (const auto& event : session.takeEvents()) {
    if (const auto* packet = std::get_if<PacketReceived>(&event)) {
      fuzz::check(packet->packet.size() <= kMaxPacketSize, "a received packet within the size cap");
    }
    if (std::holds_alternative<LoggedIn>(event)) fuzz::check(session.loggedIn(), "a login event once logged in");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const NodePrivateKey client = fuzz::fixedKey(1), relay = fuzz::fixedKey(2);
  ClientSession session(client, "relay.example", input.ConsumeBool());
  (void)session.takeOutput();

  if (input.ConsumeBool()) {
    std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\n\r\n";
    std::vector<std::uint8_t> login(upgrade.begin(), upgrade.end());
    appendFrame(login, FrameType::ServerKey, serverKeyPayload(relay.publicKey()));
    fuzz::check(session.receive(login).has_value(), "an honest upgrade and key");
    auto sent = session.takeOutput();
    FrameDecoder decoder;
    decoder.feed(sent);
    auto info = decoder.next();
    fuzz::check(info.has_value() && info->has_value(), "the client answers with its info");
    auto opened = openClientInfo((*info)->payload, relay);
    fuzz::check(opened.has_value() && opened->clientKey == client.publicKey(), "the client info opens");
    auto sealed = sealServerInfo(relay, client.publicKey(), kServerInfoJson);
    fuzz::check(sealed.has_value(), "server info seals");
    fuzz::check(session.receive(encodeFrame(FrameType::ServerInfo, *sealed)).has_value(), "an honest login");
    fuzz::check(session.loggedIn(), "logged in");
    checkEvents(session);
  }

  while (input.remaining_bytes() > 0) {
    auto piece = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 4096));
    bool wasIn = session.loggedIn();
    if (!session.receive(piece)) {
      fuzz::check(!session.receive(piece).has_value(), "a failed session accepts nothing");
      break;
    }
    fuzz::check(!wasIn || session.loggedIn(), "a logged-in session stays logged in");
    checkEvents(session);
    (void)session.takeOutput();
  }
  return 0;
}
