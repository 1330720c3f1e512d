// Address texts from outside: the bridge's address text (as a phone stores it), tunnel IPv4
// texts, key texts, IP literals of LAN devices, URLs and URL references, Base64url. Each
// that parses is written and parsed back to the same value.

#include <fuzzer/FuzzedDataProvider.h>

#include "base/base64url.h"
#include "executor/lan_address.h"
#include "net/url.h"
#include "platform/ip_address.h"
#include "support.h"
#include "tunnelnet/endpoint/address.h"
#include "tunnelnet/keys/keys.h"

using namespace velon;

namespace {

// A number from the input picks one of six checks and the remaining bytes become its text. Text
// that a parser rejects is a normal result and is passed over; once a value is accepted,
// fuzz::check holds it to a rule, mostly that writing and parsing it again gives the same value.
// The check here compares an address field by field and also requires its IP to be the one derived
// from its key.
void bridgeAddress(std::string_view text) {
  auto address = tunnelnet::parseAddress(text);
  if (!address) return;
  fuzz::check(address->ip == tunnelnet::tunnelAddressFor(address->key), "the address derives from the key");
  auto again = tunnelnet::parseAddress(tunnelnet::formatAddress(*address));
  fuzz::check(again.has_value(), "a written address text parses");
  fuzz::check(again->key == address->key && again->psk == address->psk && again->ip == address->ip &&
                  again->regions == address->regions,
              "writing and parsing keep the address");
}

void tunnelIpv4(std::string_view text) {
  auto ip = tunnelnet::parseIpv4(text);
  if (!ip) return;
  fuzz::check(tunnelnet::ipv4Text(*ip) == text, "a strict dotted quad is written as it was read");
}

// A key text that parses is written and parses to the same key.
template <class Parse>
void keyRoundTrip(std::string_view text, Parse parse, std::string_view what) {
  // Compares keys rather than texts, so a parser may accept a spelling that text() would not
  // produce.
  auto key = parse(text);
  if (!key) return;
  auto again = parse(key->text());
  fuzz::check(again.has_value() && *again == *key, what);
}

// The same text goes to all three parsers, and each result is checked on its own.
void keyText(std::string_view text) {
  keyRoundTrip(text, tunnelnet::parseNodePublicKey, "a public key text round trip");
  keyRoundTrip(text, tunnelnet::parseNodePrivateKey, "a private key text round trip");
  keyRoundTrip(text, tunnelnet::parsePresharedKey, "a pre-shared key text round trip");
}

void lanLiteral(std::string_view text) {
  if (auto ip = platform::parseIpAddress(text)) {
    (void)platform::isLanOrLoopback(*ip);
    // Only an address with an IPv4 form goes on to qualifiesAsLocal. The answers are dropped; the
    // calls just have to return for any address.
    if (auto v4 = platform::toIpv4(*ip)) (void)executor::qualifiesAsLocal(*ip);
  }
  if (auto v4 = platform::parseIpv4(text)) {
    fuzz::check(platform::formatIpv4(*v4) == text, "a dotted quad is written as it was read");
  }
  // Rejecting the text is fine, but an accepted address that is neither private nor link-local
  // fails the check.
  if (auto device = executor::validateLANAddress(text)) {
    fuzz::check(platform::isPrivate(*device) || platform::isLinkLocal(*device), "a LAN device address is local");
  }
}

void url(std::string_view text, std::string_view reference) {
  auto parsed = net::parseUrl(text);
  if (parsed) {
    auto again = net::parseUrl(parsed->text());
    fuzz::check(again.has_value(), "a written URL parses");
    // Compares the parts, not the text, since the written form may differ from what was read.
    fuzz::check(again->scheme == parsed->scheme && again->host == parsed->host && again->port == parsed->port &&
                    again->target == parsed->target,
                "writing and parsing keep the URL");
    (void)parsed->hostHeader();
    // The reference is tried only against a URL that parsed, and may be refused; a resolved one
    // has to be written as a URL that parses.
    if (auto resolved = net::resolveReference(*parsed, reference)) {
      fuzz::check(net::parseUrl(resolved->text()).has_value(), "a resolved reference parses");
    }
  }
}

void base64(std::string_view text) {
  auto bytes = base64UrlDecode(text);
  if (!bytes) return;
  // The bytes are compared, not the text, so an accepted input need not be spelled as the encoder
  // would spell it.
  auto again = base64UrlDecode(base64UrlEncode(*bytes));
  fuzz::check(again.has_value() && *again == *bytes, "Base64url round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  int which = input.ConsumeIntegralInRange<int>(0, 5);
  // Only the URL check uses a reference. It has to be taken before the next line, which uses up
  // the input.
  std::string reference = which == 4 ? input.ConsumeRandomLengthString(256) : std::string();
  std::string text = input.ConsumeRemainingBytesAsString();
  switch (which) {
    case 0: bridgeAddress(text); break;
    case 1: tunnelIpv4(text); break;
    case 2: keyText(text); break;
    case 3: lanLiteral(text); break;
    case 4: url(text, reference); break;
    default: base64(text); break;
  }
  return 0;
}
