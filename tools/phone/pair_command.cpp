/*
 * Carries out one pairing: parses the URI, gets the phone's key, posts the request, saves the
 * bridge record and then prints the outcome. Each step returns early on failure, so nothing is
 * saved unless the bridge accepted, and success is printed only once the record is on disk.
 */
#include "base/quote.h"
#include "phone/bridge_file.h"
#include "phone/commands.h"
#include "phone/key_file.h"
#include "phone/pair_exchange.h"
#include "phone/pairing_uri.h"
#include "protocol/command.h"

namespace velon::phone {

int runPair(const Invocation& in, const std::string& uriText) {
  auto uri = parsePairingURI(uriText);
  if (!uri) return reportError(in, uri.error());
  auto key = loadOrCreateKey(in.dir);
  if (!key) return reportError(in, key.error());

  auto answer = requestPairing(in.ctx, *uri, key->publicKey().text(), in.phoneName);
  if (!answer) {
    // The payload tells a bridge that said no from a failed exchange, and the exit status follows
    // it.
    return reportError(in, answer.error(), findPayload<PairingRefused>(answer.error()) ? kExitRefused : kExitError);
  }

  PairedBridge bridge;
  // The name in the answer wins over the one in the URI; both may be empty.
  bridge.bridgeName = answer->bridgeName.empty() ? uri->bridgeName : answer->bridgeName;
  bridge.address = uri->address;
  bridge.protocolVersion = answer->protocolVersion;
  bridge.hosts = uri->hosts;
  bridge.port = uri->port;
  bridge.pairedVia = answer->host;
  bridge.pairedAt = in.now();
  if (auto saved = saveBridge(in.dir, bridge); !saved) {
    // The bridge has the phone now; without the record this phone cannot reach it.
    return reportError(in, Error::wrap(saved.error(), "paired, but could not keep the bridge's address"));
  }

  std::string body = answer->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  // The answer is the bridge's own text: shown as received, but unable to drive the terminal.
  in.out << printable(body) << "\n";
  in.out << "Paired with " << quote(bridge.bridgeName) << " through " << printable(answer->host) << "; this phone is "
         << key->publicKey().text() << ".\n";
  // A differing version is only reported: the pairing stands and the exit status stays kExitOk.
  if (answer->protocolVersion != protocol::kProtocolVersion) {
    in.out << "The bridge speaks protocol " << answer->protocolVersion << "; this program speaks "
           << protocol::kProtocolVersion << ".\n";
  }
  in.out.flush();
  return kExitOk;
}

}  // namespace velon::phone
