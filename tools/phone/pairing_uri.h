#pragma once
// The pairing URI a bridge shows as a QR code, read the way a phone reads it:
//   velon://bridge/pair?a=ADDRESS&c=CODE&h=HOST[,HOST...]&n=NAME&p=PORT&v=1

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon::phone {

// The only URI format version this program reads.
inline constexpr int kPairingURIVersion = 1;
// A pairing code is 16 random bytes in unpadded URL-safe Base64.
inline constexpr std::size_t kPairingCodeLength = 22;

struct PairingURI {
  std::string address;             // the bridge's tunnel address text, checked to parse
  std::string code;                // the one-time code the proof is made from
  std::vector<std::string> hosts;  // where the pairing endpoint listens, in the order to try
  std::string bridgeName;          // may be empty
  std::uint16_t port = 0;
};

// Fails with "invalid pairing URI: ..." naming what is wrong: another scheme or path, a bad
// escape, a missing or repeated parameter, a version other than 1, a code that is not 22
// URL-safe Base64 characters, an empty host, a port outside 1 to 65535, or an address text
// that does not parse or names no relay region.
Result<PairingURI> parsePairingURI(std::string_view text);

// Undoes query escaping: "+" is a space, "%XX" the byte XX; fails on a broken escape.
Result<std::string> queryUnescape(std::string_view text);

}  // namespace velon::phone
