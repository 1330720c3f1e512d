/*
 * Checks the text form of a tunnel address, which is "vt1." followed by unpadded base64url of a
 * compact JSON object. Addresses from formatAddress must survive parseAddress and come out as the
 * same text again. JSON made by hand covers what the writer does not produce: other letter case,
 * unknown members, and faults that must each be named in the error.
 */
#include "tunnelnet/endpoint/address.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/json.h"

namespace velon::tunnelnet {
namespace {

derp::Region sampleRegion(int id, std::string host) {
  derp::Region region;
  region.RegionID = id;
  region.RegionCode = "r" + std::to_string(id);
  region.RegionName = "Region " + std::to_string(id);
  derp::Node node;
  node.Name = std::to_string(id) + "a";
  node.RegionID = id;
  node.HostName = std::move(host);
  // This and the next two members are optional in a region record, so the round trip also shows
  // that they are kept.
  node.IPv4 = "127.0.0.1";
  node.DERPPort = 4433;
  node.InsecureForTests = true;
  region.Nodes.push_back(node);
  return region;
}

Address sampleAddress(std::vector<derp::Region> regions) {
  Address address;
  address.key = generateNodePrivateKey().value().publicKey();
  address.psk = generatePresharedKey().value();
  // The address has to be derived from the key: the parser refuses one that belongs to another
  // key, as the Rejects cases show.
  address.ip = tunnelAddressFor(address.key);
  address.regions = std::move(regions);
  return address;
}

// Goes around formatAddress, so that tests can encode objects it would never write.
std::string encodeJson(const Json& json) { return "vt1." + base64UrlEncode(toWireJson(json)); }

TEST(AddressText, RoundTrips) {
  // Covers no region, one, and two. The pair has ids 7 and 3 in that order, so a parser that
  // sorted regions by id would fail.
  for (auto regions : {std::vector<derp::Region>{}, std::vector{sampleRegion(900, "relay.test")},
                       std::vector{sampleRegion(7, "a.test"), sampleRegion(3, "b.test")}}) {
    Address address = sampleAddress(regions);
    std::string text = formatAddress(address);
    EXPECT_TRUE(text.starts_with("vt1."));
    EXPECT_EQ(text.find('='), std::string::npos);
    auto parsed = parseAddress(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->key, address.key);
    EXPECT_EQ(parsed->psk, address.psk);
    EXPECT_EQ(parsed->ip, address.ip);
    ASSERT_EQ(parsed->regions.size(), regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      // The region comes back exactly as the relay list writes it, home region first.
      EXPECT_EQ(derp::toJson(parsed->regions[i]), derp::toJson(regions[i]));
    }
    // Formatting the parsed address again must give the identical text, so nothing was lost or
    // reordered on the way.
    EXPECT_EQ(formatAddress(*parsed), text);
  }
}

TEST(AddressText, WritesCompactJsonWithTheMembersInOrder) {
  Address address = sampleAddress({sampleRegion(1, "x.test")});
  std::string text = formatAddress(address);
  // Skips the four characters of "vt1." before decoding.
  auto bytes = base64UrlDecode(std::string_view(text).substr(4)).value();
  std::string json(bytes.begin(), bytes.end());
  // Put together by hand to pin the order key, psk, ip, regions and the absence of spaces, which a
  // comparison of parsed objects would not notice.
  std::string want = "{\"key\":\"" + address.key.text() + "\",\"psk\":\"" + address.psk.text() +
                     "\",\"ip\":\"" + ipv4Text(address.ip) + "\",\"regions\":[" +
                     toWireJson(derp::toJson(address.regions[0])) + "]}";
  EXPECT_EQ(json, want);
}

TEST(AddressText, ReadsLeniently) {
  Address address = sampleAddress({});
  Json json = Json::object();
  // Member names match in any letter case, the unknown member is ignored, and the absent region
  // list reads as empty.
  json["KEY"] = address.key.text();
  json["Psk"] = address.psk.text();
  json["ip"] = ipv4Text(address.ip);
  json["unknown"] = 1;
  auto parsed = parseAddress(encodeJson(json));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->key, address.key);
  EXPECT_TRUE(parsed->regions.empty());
}

TEST(AddressText, Rejects) {
  Address address = sampleAddress({sampleRegion(1, "x.test")});
  auto other = generateNodePrivateKey().value().publicKey();
  // Takes a valid address apart, replaces a single member and encodes it again, so the error that
  // follows can only come from that member.
  auto member = [&](std::string_view name, Json value) {
    auto bytes = base64UrlDecode(std::string_view(formatAddress(address)).substr(4)).value();
    Json json = Json::parse(std::string(bytes.begin(), bytes.end()));
    json[std::string(name)] = std::move(value);
    return encodeJson(json);
  };
  std::string good = formatAddress(address);
  struct Case {
    std::string name;
    std::string text;
    std::string wantInError;
  };
  // Each case names a piece of text its error must contain, which shows that the intended check
  // refused it and not an earlier one. For example, a private key given as key must lead to an
  // error that mentions nodekey, and the incomplete address 100.64.0 must be quoted.
  std::vector<Case> cases = {
      {"empty", "", "vt1."},
      {"other prefix", "vt2." + good.substr(4), "vt1."},
      {"upper-case prefix", "VT1." + good.substr(4), "vt1."},
      {"no prefix", good.substr(4), "vt1."},
      {"padding", good + "=", "base64"},
      {"standard base64 alphabet", "vt1.+/+/", "base64"},
      {"not JSON", "vt1." + base64UrlEncode(std::string_view("{\"key\":")), "JSON"},
      {"not an object", "vt1." + base64UrlEncode(std::string_view("[1,2]")), "address"},
      {"key missing", member("key", nullptr), "key"},
      {"key of the wrong type", member("key", 5), "key"},
      {"private key text as key", member("key", generateNodePrivateKey().value().text()), "nodekey"},
      {"bad psk", member("psk", "psk:00"), "psk"},
      {"psk missing", member("psk", ""), "psk"},
      {"ip of another key", member("ip", ipv4Text(tunnelAddressFor(other))), "tunnel address"},
      {"ip not an address", member("ip", "100.64.0"), "100.64.0"},
      {"regions not a list", member("regions", Json::object()), "regions"},
      {"region not a record", member("regions", Json::array({5})), "region"},
  };
  for (const auto& c : cases) {
    auto parsed = parseAddress(c.text);
    // Has to be fatal: the lines below read the error, which exists only when parsing failed.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(parsed.error().text().starts_with("invalid tunnel address: ")) << parsed.error().text();
    EXPECT_NE(parsed.error().text().find(c.wantInError), std::string::npos)
        << c.name << ": " << parsed.error().text();
  }
}

}  // namespace
}  // namespace velon::tunnelnet
