/*
 * Turns a client's login frame into its key, its JSON text and a sealed reply. One X25519 call
 * yields the box key that both opens the request and seals the answer, and every return after that
 * key is derived wipes it first.
 */
#include "core/login.h"

#include <cstring>

#include "base/random.h"
#include "tunnelnet/crypto/box.h"
#include "tunnelnet/crypto/memory.h"
#include "tunnelnet/derp/frame.h"

namespace velon::relay {

namespace crypto = tunnelnet::crypto;
namespace derp = tunnelnet::derp;

Result<AcceptedLogin> acceptLogin(std::span<const std::uint8_t> clientInfo, const RelayIdentity& relay,
                                  std::string_view serverInfoJson) {
  // The shortest frame is a key, a nonce and a box around no text; past this check the fixed-size
  // copies and the subspan below stay in range.
  if (clientInfo.size() < derp::kKeySize + crypto::kBoxNonceSize + crypto::kBoxOverhead) {
    return fail("client info frame too short");
  }
  AcceptedLogin out;
  std::memcpy(out.clientKey.bytes.data(), clientInfo.data(), derp::kKeySize);
  crypto::BoxNonce nonce{};
  std::memcpy(nonce.data(), clientInfo.data() + derp::kKeySize, nonce.size());

  tunnelnet::Key32 shared = VELON_TRY_WRAP(relay.x25519(relay.privateKey.bytes, out.clientKey.bytes), "open client info");
  tunnelnet::Key32 key = crypto::boxKeyFromShared(shared);
  crypto::wipe(shared);
  auto opened = crypto::boxOpenWithKey(clientInfo.subspan(derp::kKeySize + nonce.size()), nonce, key);
  if (!opened) {
    crypto::wipe(key);
    return wrap(opened.error(), "open client info");
  }
  out.json.assign(opened->begin(), opened->end());

  // Request and answer share one key, so the answer needs a fresh nonce: repeating one under the
  // same key would undo the encryption.
  crypto::BoxNonce answerNonce{};
  if (auto random = fillRandom(answerNonce); !random) {
    crypto::wipe(key);
    return wrap(random.error(), "make nonce");
  }
  auto message = std::span(reinterpret_cast<const std::uint8_t*>(serverInfoJson.data()), serverInfoJson.size());
  auto sealed = crypto::boxSealWithKey(message, answerNonce, key);
  crypto::wipe(key);
  if (!sealed) return wrap(sealed.error(), "seal server info");
  // The nonce goes in front in clear because the client needs it to open the box.
  out.serverInfo.assign(answerNonce.begin(), answerNonce.end());
  out.serverInfo.insert(out.serverInfo.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace velon::relay
