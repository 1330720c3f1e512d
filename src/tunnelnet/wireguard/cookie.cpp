/*
 * Computes and checks the two macs of handshake messages, and makes and opens the cookie replies
 * behind the second one. Outgoing messages pass through stampMacs; incoming ones are tested with
 * mac1Valid and, when the device is busy, with CookieIssuer::mac2Valid. The issuer stores no
 * cookie per sender: it derives each one again from a secret that cookieFor renews on demand, so
 * its methods change state and need outside locking.
 */
#include "tunnelnet/wireguard/cookie.h"

#include <algorithm>
#include <string_view>

#include "base/random.h"
#include "tunnelnet/crypto/aead.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::wireguard {

namespace {

using crypto::Bytes;

// The label goes in without a terminating zero, directly followed by the key. Different labels
// give unrelated keys for the same node.
Result<Hash32> labelledKey(std::string_view label, const NodePublicKey& key) {
  Bytes labelBytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  return crypto::blake2s256({labelBytes, key.bytes});
}

}  // namespace

Result<Hash32> mac1KeyFor(const NodePublicKey& receiver) { return labelledKey("mac1----", receiver); }
Result<Hash32> cookieKeyFor(const NodePublicKey& cookieSender) { return labelledKey("cookie--", cookieSender); }

Result<Mac16> stampMacs(std::span<std::uint8_t> message, const Hash32& mac1Key, const std::optional<Mac16>& cookie) {
  Mac16 mac1 = VELON_TRY(crypto::blake2sMac(mac1Key, {mac1Input(message)}));
  // Has to be written before mac2 is computed, because the input of mac2 includes mac1.
  writeMac1(message, mac1);
  Mac16 mac2{};
  if (cookie) mac2 = VELON_TRY(crypto::blake2sMac(*cookie, {mac2Input(message)}));
  writeMac2(message, mac2);
  return mac1;
}

bool mac1Valid(std::span<const std::uint8_t> message, const Hash32& mac1Key) {
  auto expected = crypto::blake2sMac(mac1Key, {mac1Input(message)});
  // A failed mac computation counts as a mismatch. The comparison takes constant time so that its
  // duration does not tell how many bytes matched.
  return expected && crypto::equalConstantTime(*expected, readMac1(message));
}

CookieIssuer::~CookieIssuer() { crypto::wipe(secret_); }

Result<Mac16> CookieIssuer::cookieFor(const NodePublicKey& sender, TimePoint now) {
  // Renews on first use, at the end of the lifetime, and when now lies before the birth time. If
  // the random source fails, secretBorn_ keeps its old value and the next call tries again.
  if (!secretBorn_ || now - *secretBorn_ >= secretLifetime_ || now < *secretBorn_) {
    VELON_TRY_WRAP(fillRandom(secret_), "renew cookie secret");
    secretBorn_ = now;
  }
  return crypto::blake2sMac(secret_, {sender.bytes});
}

bool CookieIssuer::mac2Valid(std::span<const std::uint8_t> message, const NodePublicKey& sender, TimePoint now) {
  // Uses the current secret only, so renewal ends every older cookie: with a 120 s lifetime, one
  // issued at 119 s no longer matches at 121 s.
  auto cookie = cookieFor(sender, now);
  if (!cookie) return false;
  auto expected = crypto::blake2sMac(*cookie, {mac2Input(message)});
  crypto::wipe(*cookie);
  return expected && crypto::equalConstantTime(*expected, readMac2(message));
}

Result<std::vector<std::uint8_t>> CookieIssuer::reply(std::span<const std::uint8_t> message, std::uint32_t receiver,
                                                      const NodePublicKey& sender, TimePoint now) {
  Mac16 cookie = VELON_TRY(cookieFor(sender, now));
  CookieReply out;
  out.receiver = receiver;
  VELON_TRY_WRAP(fillRandom(out.nonce), "cookie reply nonce");
  Mac16 mac1 = readMac1(message);
  auto sealed = crypto::xchachaPolySeal(ownCookieKey_, out.nonce, cookie, mac1);
  // Wiped before the result is looked at, so the failure path leaves no copy behind either.
  crypto::wipe(cookie);
  if (!sealed) return fail(sealed.error());
  std::copy(sealed->begin(), sealed->end(), out.encryptedCookie.begin());
  return encode(out);
}

Result<Mac16> openCookieReply(const CookieReply& reply, const Hash32& peerCookieKey, const Mac16& lastMac1) {
  // Opening fails unless lastMac1 equals the mac1 the reply was sealed with, which ties the cookie
  // to one particular message.
  auto cookie = VELON_TRY(crypto::xchachaPolyOpen(peerCookieKey, reply.nonce, reply.encryptedCookie, lastMac1));
  Mac16 out{};
  std::copy(cookie.begin(), cookie.end(), out.begin());
  crypto::wipe(cookie);
  return out;
}

}  // namespace velon::tunnelnet::wireguard
