/*
 * Checks the phone's reading of pairing URIs and its pairing proof against the bridge's own code.
 * URIs written by pairing::pairingURI must come back field by field, hand-built variants must be
 * accepted or refused with a set message, and an error must not give away the pairing code. The
 * proof is compared with the one the pairing manager computes and with a fixed value, so the two
 * sides cannot drift apart or change together unnoticed.
 */
#include "phone/pairing_uri.h"

#include <gtest/gtest.h>

#include "pairing/code.h"
#include "pairing/uri.h"
#include "phone/proof.h"
#include "tunnelnet/endpoint/address.h"

namespace velon::phone {
namespace {

// 22 characters, the length the parser demands: ten digits, ten letters, and "-" and "_", the two
// characters in which URL-safe Base64 differs from the standard alphabet.
const std::string kCode = "0123456789abcdefghij-_";

// Without a region the text still decodes as an address, which lets a test reach the parser's
// separate refusal of addresses that name no relay region. Keys are new on each call, so a caller
// that compares must keep the result.
std::string addressText(bool withRegion = true) {
  tunnelnet::Address address;
  address.key = tunnelnet::generateNodePrivateKey().value().publicKey();
  address.psk = tunnelnet::generatePresharedKey().value();
  address.ip = tunnelnet::tunnelAddressFor(address.key);
  if (withRegion) {
    tunnelnet::derp::Region region;
    region.RegionID = 900;
    region.RegionCode = "test";
    region.RegionName = "Test";
    region.Nodes.push_back({.Name = "900a", .RegionID = 900, .HostName = "127.0.0.1", .DERPPort = 4433});
    address.regions.push_back(region);
  }
  return tunnelnet::formatAddress(address);
}

// The URI as the bridge writes it, with one parameter replaced or removed afterwards.
std::string bridgeURI(const std::string& address, const std::string& code = kCode,
                      std::vector<std::string> hosts = {"192.168.1.10", "10.0.0.5"},
                      const std::string& name = "Living Room PC", std::uint16_t port = 20389) {
  // The bridge's own writer builds the text, so a change of format on that side shows up here as a
  // parse failure.
  return pairing::pairingURI({address, code, std::move(hosts), name, port});
}

TEST(PairingURI, ReadsWhatTheBridgeWrites) {
  const std::string address = addressText();
  struct Case {
    std::string label;
    std::vector<std::string> hosts;
    std::string name;
    std::uint16_t port;
  };
  // The ports 1 and 65535 are the two ends of the accepted range. The last name holds "&", "%", a
  // comma and quotes, which would split or corrupt the query if either side handled escapes
  // differently.
  const std::vector<Case> cases = {
      {"two hosts, name with spaces", {"192.168.1.10", "10.0.0.5"}, "Living Room PC", 20389},
      {"a host name given by the operator", {"bridge.lan"}, "PC", 20389},
      {"an IPv6 host", {"fd00::1"}, "PC", 1},
      {"three hosts, top port", {"10.0.0.1", "10.0.0.2", "172.16.0.1"}, "PC", 65535},
      {"reserved characters and UTF-8 in the name", {"10.0.0.1"}, "Büro & Co, 100% \"fast\"", 20389},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto uri = parsePairingURI(bridgeURI(address, kCode, c.hosts, c.name, c.port));
    ASSERT_TRUE(uri) << uri.error().text();
    EXPECT_EQ(uri->address, address);
    EXPECT_EQ(uri->code, kCode);
    EXPECT_EQ(uri->hosts, c.hosts);
    EXPECT_EQ(uri->bridgeName, c.name);
    EXPECT_EQ(uri->port, c.port);
  }
}

TEST(PairingURI, AcceptsWhatAReaderOfURIsShould) {
  const std::string address = addressText();
  // v=1 stands last on purpose: the reordering case below cuts off the final four characters,
  // "&v=1", and puts the version in front. There is no n parameter, so a case that adds none
  // expects an empty bridge name.
  const std::string query = "a=" + pairing::queryEscape(address) + "&c=" + kCode + "&h=10.0.0.1&p=20389&v=1";
  struct Case {
    std::string label;
    std::string uri;
    std::string name;
  };
  // These forms differ from what the bridge writes but mean the same. A fragment is not part of
  // the last value, an unknown parameter is skipped, and so is the empty pair that "&&" leaves.
  const std::vector<Case> cases = {
      {"scheme and host in capitals", "VELON://Bridge/pair?" + query, ""},
      {"a fragment", "velon://bridge/pair?" + query + "#shown-on-screen", ""},
      {"parameters in another order and an unknown one", "velon://bridge/pair?v=1&x=y&" + query.substr(0, query.size() - 4) + "&n=A%20B", "A B"},
      {"an empty pair between ampersands", "velon://bridge/pair?" + query + "&&n=PC", "PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto uri = parsePairingURI(c.uri);
    ASSERT_TRUE(uri) << uri.error().text();
    EXPECT_EQ(uri->code, kCode);
    EXPECT_EQ(uri->hosts, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(uri->bridgeName, c.name);
  }
}

TEST(PairingURI, RefusesMalformedURIsSayingWhy) {
  const std::string address = addressText();
  const std::string a = "a=" + pairing::queryEscape(address);
  const std::string rest = "&h=10.0.0.1&p=20389&v=1";
  // The valid URI that the cases vary. Some append to it, others rebuild it from the same pieces
  // with one part changed or left out, so that each has one fault to report.
  const std::string good = "velon://bridge/pair?" + a + "&c=" + kCode + rest;
  struct Case {
    std::string label;
    std::string uri;
    std::string message;
  };
  // Where several things are missing, the expected message also fixes the order of checks: with no
  // query at all it is "v" that is reported. Values are judged after decoding. The two codes with
  // padding or a space are 22 characters long once decoded ("+" becomes a space, 20 characters
  // plus "%3D%3D" become 22), so it is their characters that fail and not their length; "%2B80" is
  // reported as "+80". A repeated code is refused even when both values agree.
  const std::vector<Case> cases = {
      {"empty", "", "it does not start with velon://"},
      {"another scheme", "https://bridge/pair?" + a + "&c=" + kCode + rest, "it does not start with velon://"},
      {"no scheme", "bridge/pair?" + a, "it does not start with velon://"},
      {"another host", "velon://phone/pair?" + a + "&c=" + kCode + rest, "it is not a bridge pairing URI"},
      {"another path", "velon://bridge/unpair?" + a + "&c=" + kCode + rest, "it is not a bridge pairing URI"},
      {"no query", "velon://bridge/pair", "parameter \"v\" is missing"},
      {"no version", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&p=20389", "parameter \"v\" is missing"},
      {"version 2", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&p=20389&v=2",
       "version 2 is not supported (this program reads version 1)"},
      {"no code", "velon://bridge/pair?" + a + rest, "parameter \"c\" is missing"},
      {"empty code", "velon://bridge/pair?" + a + "&c=" + rest, "parameter \"c\" is missing"},
      {"code one short", "velon://bridge/pair?" + a + "&c=" + kCode.substr(1) + rest,
       "the pairing code is not 22 URL-safe Base64 characters"},
      {"code with padding", "velon://bridge/pair?" + a + "&c=" + kCode.substr(2) + "%3D%3D" + rest,
       "the pairing code is not 22 URL-safe Base64 characters"},
      {"code with a space", "velon://bridge/pair?" + a + "&c=" + kCode.substr(1) + "+" + rest,
       "the pairing code is not 22 URL-safe Base64 characters"},
      {"code given twice", good + "&c=" + kCode, "parameter \"c\" is given twice"},
      {"no hosts", "velon://bridge/pair?" + a + "&c=" + kCode + "&p=20389&v=1", "parameter \"h\" is missing"},
      {"empty host between commas", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1%2C%2C10.0.0.2&p=20389&v=1",
       "the host list has an empty entry"},
      {"trailing comma", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1,&p=20389&v=1",
       "the host list has an empty entry"},
      {"no port", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&v=1", "parameter \"p\" is missing"},
      {"port 0", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&p=0&v=1",
       "port \"0\" is not a number from 1 to 65535"},
      {"port too large", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&p=65536&v=1",
       "port \"65536\" is not a number from 1 to 65535"},
      {"port with a sign", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&p=%2B80&v=1",
       "port \"+80\" is not a number from 1 to 65535"},
      {"port not a number", "velon://bridge/pair?" + a + "&c=" + kCode + "&h=10.0.0.1&p=http&v=1",
       "port \"http\" is not a number from 1 to 65535"},
      {"no address", "velon://bridge/pair?c=" + kCode + rest, "parameter \"a\" is missing"},
      {"address not an address text", "velon://bridge/pair?a=100.64.0.1&c=" + kCode + rest, "the bridge's address: "},
      {"address without a region", "velon://bridge/pair?a=" + pairing::queryEscape(addressText(false)) + "&c=" + kCode + rest,
       "the bridge's address names no relay region"},
      {"broken escape in a value", good + "&n=%zz", "parameter \"n\" has a broken %-escape"},
      {"escape cut short", good + "&n=PC%4", "parameter \"n\" has a broken %-escape"},
      {"broken escape in a name", good + "&%g=1", "a parameter name has a broken %-escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto uri = parsePairingURI(c.uri);
    ASSERT_FALSE(uri);
    // Compares the beginning only, because the case with an undecodable address goes on with the
    // address decoder's own reason.
    EXPECT_EQ(uri.error().text().rfind("invalid pairing URI: " + c.message, 0), 0u) << uri.error().text();
  }
  ASSERT_TRUE(parsePairingURI(good)) << "the table's base URI must be valid";
}

TEST(PairingURI, NeverRepeatsTheCodeInAnError) {
  // Also 22 characters as written, but "%zz" is a broken escape, so this cannot pass as a code.
  // Other errors, such as those for the port, quote the value they reject; for the code that would
  // put a secret on the screen or in a log. SECRET stands near both ends so that a partly quoted
  // value is caught too.
  const std::string secret = "SECRETsecretSECRET%zz1";
  auto uri = parsePairingURI("velon://bridge/pair?a=x&c=" + secret + "&h=h&p=1&v=1");
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().text().find("SECRET"), std::string::npos) << uri.error().text();
}

// Both sides compute the proof separately, and the bridge can accept a phone only if the results
// are equal. Fixed and random inputs are tried.
TEST(PairingProof, MatchesThePairingManagersOwnProof) {
  // 64 hexadecimal digits stand for a 32-byte key. The upper-case twin names the same bytes in
  // different text.
  const std::string lower = "nodekey:" + std::string(64, 'a');
  const std::string upper = "nodekey:" + std::string(64, 'A');
  struct Case {
    std::string code;
    std::string key;
  };
  const std::vector<Case> cases = {
      {kCode, lower},
      {kCode, upper},  // the proof covers the text as sent, so case matters
      {"ZYXWVUTSRQPONMLKJIHGFE", lower},
      {pairing::randomCode().value(), tunnelnet::generateNodePrivateKey().value().publicKey().text()},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.key);
    EXPECT_EQ(pairingProof(c.code, c.key), pairing::Proof(c.code, c.key));
    // An HMAC-SHA256 is 32 bytes, or 256 bits. At 6 bits a character that takes 42 full characters
    // and one for the remaining 4 bits, 43 in all without padding.
    EXPECT_EQ(pairingProof(c.code, c.key).size(), 43u);
  }
  EXPECT_NE(pairingProof(kCode, lower), pairingProof(kCode, upper));
}

// Agreement between the two implementations would not show a mistake they share, so this pins one
// result. The key text is the prefix and 32 times "ab", 64 digits.
TEST(PairingProof, IsHmacSha256InUrlSafeBase64) {
  std::string key = "nodekey:";
  for (int i = 0; i < 32; ++i) key += "ab";
  // Computed with an independent HMAC implementation.
  EXPECT_EQ(pairingProof("0123456789abcdefghijkl", key), "4ZsUilDMzohHjcqemnwjfcIjOWX-hB7A6p0EG8DI5N4");
}

}  // namespace
}  // namespace velon::phone
