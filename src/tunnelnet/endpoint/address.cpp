/*
 * Turns an Address into its prefixed text and back. Formatting builds a JSON object, serializes it
 * and encodes the bytes; parsing peels those layers off in reverse and stops at the first error.
 * The public parser only adds context to what the internal decoder reports.
 */
#include "tunnelnet/endpoint/address.h"

#include "base/base64url.h"
#include "base/json.h"

namespace velon::tunnelnet {

namespace {

// value starts out empty, so a member that readMember leaves untouched without an error is
// reported as missing, just like an empty string.
Result<std::string> stringMember(const Json& object, std::string_view name) {
  std::string value;
  VELON_TRY(readMember(object, name, value));
  if (value.empty()) return fail("missing " + std::string(name));
  return value;
}

Result<Address> decodeAddress(std::string_view text) {
  if (!text.starts_with(kAddressPrefix)) {
    return fail("want the \"" + std::string(kAddressPrefix) + "\" prefix");
  }
  auto bytes = VELON_TRY_WRAP(base64UrlDecode(text.substr(kAddressPrefix.size())), "decode base64");
  auto json = VELON_TRY_WRAP(
      parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
      "decode JSON");
  VELON_TRY(expectObject(json, "address"));

  Address address;
  address.key = VELON_TRY(parseNodePublicKey(VELON_TRY(stringMember(json, "key"))));
  address.psk = VELON_TRY(parsePresharedKey(VELON_TRY(stringMember(json, "psk"))));
  address.ip = VELON_TRY(parseIpv4(VELON_TRY(stringMember(json, "ip"))));
  // Endpoint::dial connects to this ip and maps it to the key, so a text that pairs a key with
  // another address has to stop here.
  if (address.ip != tunnelAddressFor(address.key)) {
    return fail("ip " + ipv4Text(address.ip) + " is not the tunnel address of the key");
  }
  // Without this member the list stays empty, and Endpoint::dial then uses its own home region.
  // Order is kept because dial takes the first entry.
  if (const Json* regions = findMember(json, "regions")) {
    if (!regions->is_array()) return fail("regions is not a list");
    for (const Json& region : *regions) {
      address.regions.push_back(VELON_TRY_WRAP(derp::regionFromJson(region), "decode region"));
    }
  }
  return address;
}

}  // namespace

std::string formatAddress(const Address& address) {
  Json regions = Json::array();
  for (const auto& region : address.regions) regions.push_back(derp::toJson(region));
  Json json = Json::object();
  json["key"] = address.key.text();
  json["psk"] = address.psk.text();
  json["ip"] = ipv4Text(address.ip);
  json["regions"] = std::move(regions);
  return std::string(kAddressPrefix) + base64UrlEncode(toWireJson(json));
}

Result<Address> parseAddress(std::string_view text) {
  auto address = decodeAddress(text);
  if (!address) return wrap(std::move(address).error(), "invalid tunnel address");
  return address;
}

}  // namespace velon::tunnelnet
