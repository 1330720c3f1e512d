// Pairing URIs as a phone reads them from the QR code. A URI that parses is written again the
// way the bridge writes it, and that reads back to the same fields.

#include "pairing/uri.h"
#include "phone/pairing_uri.h"
#include "support.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::asText(data, size);
  if (auto unescaped = phone::queryUnescape(text)) {
    auto again = phone::queryUnescape(pairing::queryEscape(*unescaped));
    fuzz::check(again.has_value() && *again == *unescaped, "escaping and unescaping keep the text");
  }
  auto uri = phone::parsePairingURI(text);
  if (!uri) return 0;
  fuzz::check(uri->port != 0, "a port is set");
  fuzz::check(!uri->hosts.empty(), "a host is named");
  pairing::URIFields fields{uri->address, uri->code, uri->hosts, uri->bridgeName, uri->port};
  auto again = phone::parsePairingURI(pairing::pairingURI(fields));
  fuzz::check(again.has_value(), "a written URI parses");
  fuzz::check(again->address == uri->address && again->code == uri->code && again->hosts == uri->hosts &&
                  again->bridgeName == uri->bridgeName && again->port == uri->port,
              "writing and reading keep the URI");
  return 0;
}
