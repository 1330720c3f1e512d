#pragma once
// The pairing request over the local network: the phone posts its public key, its name and
// the proof of the code to "POST /pair" on the hosts of the pairing URI, in order.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "phone/pairing_uri.h"

namespace velon::phone {

// A host that does not take the connection within this long is given up for the next one.
inline constexpr std::chrono::milliseconds kHostConnectLimit{5000};
// Answers of the pairing endpoint are a line of JSON; anything longer is not one.
inline constexpr std::size_t kMaxPairAnswerBytes = 64 * 1024;

// The bridge answered and said no (its message is in the error text). Found with
// findPayload<PairingRefused>.
struct PairingRefused {
  int status = 0;
  std::string message;
};

struct PairAnswer {
  std::string body;       // as received
  std::string bridgeName;
  std::int64_t protocolVersion = 0;
  std::string host;       // host:port that answered
};

// The request body: {"publicKey":…,"name":…,"proof":…}, compact.
std::string encodePairRequest(std::string_view publicKey, std::string_view name, std::string_view proof);

// Posts the request to each host of uri at uri.port until one takes the connection; a host
// that took it decides the outcome (a second host could only meet a used-up code). ctx bounds
// the whole exchange. Errors: the bridge's refusal ("the bridge refused the pairing: MESSAGE",
// with a PairingRefused payload), no host reachable ("reach the bridge: HOST:PORT: ...; ..."),
// or an answer that is not the pairing endpoint's.
Result<PairAnswer> requestPairing(const Context& ctx, const PairingURI& uri, std::string_view publicKey,
                                  std::string_view name, std::chrono::milliseconds hostConnectLimit = kHostConnectLimit);

}  // namespace velon::phone
