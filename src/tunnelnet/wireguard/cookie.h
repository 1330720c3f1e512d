#pragma once
// The two macs of handshake messages and the cookies behind mac2.
//   mac1 = MAC(HASH("mac1----" || receiver's static public key), message before mac1)
//   mac2 = MAC(cookie, message before mac2), or zeros without a fresh cookie
// A node under load answers a handshake message without a valid mac2 with a cookie reply: the
// cookie is MAC(secret, sender), encrypted with XChaCha20-Poly1305 under HASH("cookie--" ||
// our static public key) with the message's mac1 as associated data. The secret changes every
// cookie lifetime. Peers here have no network address; the sender a cookie is bound to is the
// sender's public key as the relay reports it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "tunnelnet/crypto/blake2s.h"
#include "tunnelnet/keys/keys.h"
#include "tunnelnet/wireguard/constants.h"
#include "tunnelnet/wireguard/messages.h"

namespace velon::tunnelnet::wireguard {

using crypto::Hash32;

Result<Hash32> mac1KeyFor(const NodePublicKey& receiver);
Result<Hash32> cookieKeyFor(const NodePublicKey& cookieSender);

// Writes mac1, and mac2 when a cookie is given (zeros otherwise), into an encoded handshake
// message. Returns mac1, which a cookie reply to this message will be bound to.
Result<Mac16> stampMacs(std::span<std::uint8_t> message, const Hash32& mac1Key, const std::optional<Mac16>& cookie);

bool mac1Valid(std::span<const std::uint8_t> message, const Hash32& mac1Key);

// Our side of cookies: checks mac2 and makes cookie replies.
class CookieIssuer {
 public:
  CookieIssuer(const Hash32& ownCookieKey, Duration secretLifetime)
      : ownCookieKey_(ownCookieKey), secretLifetime_(secretLifetime) {}
  ~CookieIssuer();

  bool mac2Valid(std::span<const std::uint8_t> message, const NodePublicKey& sender, TimePoint now);
  // A cookie reply to the handshake message from sender whose sender index is receiver.
  Result<std::vector<std::uint8_t>> reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                          const NodePublicKey& sender, TimePoint now);

 private:
  Result<Mac16> cookieFor(const NodePublicKey& sender, TimePoint now);

  Hash32 ownCookieKey_;
  Duration secretLifetime_;
  Key32 secret_{};
  std::optional<TimePoint> secretBorn_;
};

// The peer's side: the cookie inside a reply to the message whose mac1 we sent last. Fails
// when the reply was not made by that peer for that message.
Result<Mac16> openCookieReply(const CookieReply& reply, const Hash32& peerCookieKey, const Mac16& lastMac1);

}  // namespace velon::tunnelnet::wireguard
