/*
 * Runs both sides of the handshake as one sequence of mixes into a Transcript. The initiator calls
 * createInitiation, the responder consumeInitiation and createResponse, and the initiator
 * consumeResponse; InitiatorState and ConsumedInitiation carry the chaining key and hash from one
 * step to the next. Each side computes the same Diffie-Hellman secrets from opposite key halves,
 * so both end with the same chaining key. A mix added, dropped or moved on one side makes the next
 * open on the other side fail.
 */
#include "tunnelnet/wireguard/noise.h"

#include <algorithm>
#include <string_view>

#include "base/random.h"
#include "tunnelnet/crypto/aead.h"
#include "tunnelnet/crypto/kdf.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::wireguard {

namespace {

using crypto::Bytes;

// Both strings are hashed into the starting transcript, so a peer must use them byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// A view without a copy; the text must outlive it, as the constants above do.
Bytes textBytes(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The running chaining key and hash of one handshake.
struct Transcript {
  // Takes in the shared secrets; AEAD and transport keys are derived from it.
  Key32 chainingKey{};
  // Takes in what was sent so far and serves as associated data, which ties each sealed field to
  // everything before it.
  Hash32 hash{};

  // Also runs when VELON_TRY leaves a function early, so failed handshakes leave no secrets in the
  // transcript.
  ~Transcript() {
    crypto::wipe(chainingKey);
    crypto::wipe(hash);
  }

  Status mixHash(Bytes data) {
    hash = VELON_TRY(crypto::blake2s256({hash, data}));
    return {};
  }
  Status mixKey(Bytes input) {
    chainingKey = VELON_TRY(crypto::kdf1(chainingKey, input));
    return {};
  }
  // Mixes input into the chaining key and returns a key for one AEAD use.
  Result<Key32> mixKeyForAead(Bytes input) {
    auto [next, key] = VELON_TRY(crypto::kdf2(chainingKey, input));
    // The first output carries the chain on and the second is the AEAD key, so the key handed out
    // is not the chaining key itself.
    chainingKey = next;
    crypto::wipe(next);
    return key;
  }
  // Encrypts with the hash as associated data, then mixes the ciphertext into the hash.
  template <std::size_t N>
  Status seal(const Key32& key, Bytes plaintext, std::array<std::uint8_t, N>& out) {
    // A constant nonce of 0 is acceptable because each key comes from a fresh mix and seals one
    // field.
    auto sealed = VELON_TRY(crypto::chachaPolySeal(key, crypto::counterNonce(0), plaintext, hash));
    // N must be the plaintext size plus the 16-byte tag, such as 32 + 16 = 48 for the static key;
    // the check guards the copy into the fixed array.
    if (sealed.size() != N) return fail("handshake: sealed field has the wrong size");
    std::copy(sealed.begin(), sealed.end(), out.begin());
    return mixHash(out);
  }
  template <std::size_t N>
  Result<std::vector<std::uint8_t>> open(const Key32& key, const std::array<std::uint8_t, N>& sealed) {
    // Must use the hash as it was before this ciphertext is mixed in, as seal does. On failure the
    // transcript stays unchanged.
    auto plain = VELON_TRY(crypto::chachaPolyOpen(key, crypto::counterNonce(0), sealed, hash));
    VELON_TRY(mixHash(sealed));
    return plain;
  }
};

// The initiator passes the peer's key and the responder its own, so an initiation made for another
// key diverges from the first hash on.
Result<Transcript> startTranscript(const NodePublicKey& responder) {
  Transcript t;
  t.chainingKey = VELON_TRY(crypto::blake2s256({textBytes(kConstruction)}));
  t.hash = VELON_TRY(crypto::blake2s256({t.chainingKey, textBytes(kIdentifier)}));
  VELON_TRY(t.mixHash(responder.bytes));
  return t;
}

Result<Key32> publicFor(const Key32& privateKey) {
  Key32 base{};
  // The Curve25519 base point has the coordinate 9, stored little-endian.
  base[0] = 9;
  return x25519(privateKey, base);
}

// Finishes both sides alike: transport keys from the final chaining key.
Result<SessionKeys> splitKeys(const Key32& chainingKey, bool initiator) {
  auto [first, second] = VELON_TRY(crypto::kdf2(chainingKey, {}));
  SessionKeys keys;
  // The first output is the initiator's sending key and the responder's receiving key, so the two
  // sides must pass opposite values of initiator.
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  crypto::wipe(first);
  crypto::wipe(second);
  return keys;
}

// The responder's ephemeral and the pre-shared key enter here, on both sides.
struct ResponseKeys {
  Key32 aeadKey{};
  // Clears the key when createResponse or consumeResponse returns, also after a failed seal or
  // open.
  ~ResponseKeys() { crypto::wipe(aeadKey); }
};

Result<ResponseKeys> mixResponse(Transcript& t, const Key32& responderEphemeral, const Key32& dhEphemeral,
                                 const Key32& dhStatic, const PresharedKey& psk) {
  VELON_TRY(t.mixKey(responderEphemeral));
  VELON_TRY(t.mixHash(responderEphemeral));
  VELON_TRY(t.mixKey(dhEphemeral));
  VELON_TRY(t.mixKey(dhStatic));
  // The first output continues the chain, tau binds the pre-shared key into the hash, and the
  // third seals the empty field. With differing pre-shared keys the initiator's open fails.
  auto [next, tau, key] = VELON_TRY(crypto::kdf3(t.chainingKey, psk.bytes));
  t.chainingKey = next;
  VELON_TRY(t.mixHash(tau));
  ResponseKeys keys;
  keys.aeadKey = key;
  crypto::wipe(next);
  crypto::wipe(tau);
  crypto::wipe(key);
  return keys;
}

}  // namespace

// SessionKeys has no destructor, so whoever holds the keys has to call this; Session::create does.
void SessionKeys::wipe() {
  crypto::wipe(send);
  crypto::wipe(receive);
}

void InitiatorState::wipe() {
  crypto::wipe(ephemeralPrivate);
  crypto::wipe(chainingKey);
  crypto::wipe(hash);
}

void ConsumedInitiation::wipe() {
  crypto::wipe(chainingKey);
  crypto::wipe(hash);
}

Result<Key32> newEphemeralPrivate() {
  Key32 key{};
  VELON_TRY_WRAP(fillRandom(key), "generate ephemeral key");
  // Clamping clears the low three bits, clears the top bit and sets the one below it: a first byte
  // of 0xFF becomes 0xF8, a last byte of 0x00 becomes 0x40.
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
  return key;
}

Result<CreatedInitiation> createInitiation(const Identity& own, const NodePublicKey& peer, std::uint32_t senderIndex,
                                           const Key32& ephemeralPrivate, const Tai64n& timestamp) {
  Transcript t = VELON_TRY(startTranscript(peer));
  CreatedInitiation out;
  out.message.sender = senderIndex;
  out.message.ephemeral = VELON_TRY(publicFor(ephemeralPrivate));
  VELON_TRY(t.mixKey(out.message.ephemeral));
  VELON_TRY(t.mixHash(out.message.ephemeral));

  // Ephemeral with peer static: the peer can rebuild this secret with its private key and so read
  // who is calling.
  Key32 dh = VELON_TRY(x25519(ephemeralPrivate, peer.bytes));
  Key32 key = VELON_TRY(t.mixKeyForAead(dh));
  VELON_TRY(t.seal(key, own.publicKey.bytes, out.message.encryptedStatic));

  // Static with static: sealing the timestamp under this secret ties the initiation to our own
  // static key.
  dh = VELON_TRY(x25519(own.privateKey.bytes, peer.bytes));
  key = VELON_TRY(t.mixKeyForAead(dh));
  crypto::wipe(dh);
  // The status is held back so that the key is wiped on failure as well.
  Status sealed = t.seal(key, timestamp, out.message.encryptedTimestamp);
  crypto::wipe(key);
  VELON_TRY(sealed);

  out.state.peer = peer;
  out.state.ephemeralPrivate = ephemeralPrivate;
  // Saved after the timestamp is mixed in, which is the point where consumeResponse resumes.
  out.state.chainingKey = t.chainingKey;
  out.state.hash = t.hash;
  return out;
}

Result<ConsumedInitiation> consumeInitiation(const Identity& own, const Initiation& message) {
  Transcript t = VELON_TRY(startTranscript(own.publicKey));
  VELON_TRY(t.mixKey(message.ephemeral));
  VELON_TRY(t.mixHash(message.ephemeral));

  // Equals the initiator's first secret, computed from the other key halves.
  Key32 dh = VELON_TRY(x25519(own.privateKey.bytes, message.ephemeral));
  Key32 key = VELON_TRY(t.mixKeyForAead(dh));
  auto initiatorStatic = VELON_TRY(t.open(key, message.encryptedStatic));
  ConsumedInitiation out;
  std::copy(initiatorStatic.begin(), initiatorStatic.end(), out.initiator.bytes.begin());

  // Needs the static key just decrypted. That key is merely claimed until the timestamp opens
  // under this secret, so nothing is returned before then. The timestamp's value is not compared
  // with earlier ones here.
  dh = VELON_TRY(x25519(own.privateKey.bytes, out.initiator.bytes));
  key = VELON_TRY(t.mixKeyForAead(dh));
  crypto::wipe(dh);
  auto timestamp = t.open(key, message.encryptedTimestamp);
  crypto::wipe(key);
  if (!timestamp) return fail(timestamp.error());
  std::copy(timestamp->begin(), timestamp->end(), out.timestamp.begin());

  out.initiatorIndex = message.sender;
  out.initiatorEphemeral = message.ephemeral;
  out.chainingKey = t.chainingKey;
  out.hash = t.hash;
  return out;
}

Result<CreatedResponse> createResponse(const ConsumedInitiation& initiation, const PresharedKey& psk,
                                       std::uint32_t senderIndex, const Key32& ephemeralPrivate) {
  // Works on a copy, leaving the consumed initiation unchanged.
  Transcript t;
  t.chainingKey = initiation.chainingKey;
  t.hash = initiation.hash;
  CreatedResponse out;
  out.message.sender = senderIndex;
  out.message.receiver = initiation.initiatorIndex;
  out.message.ephemeral = VELON_TRY(publicFor(ephemeralPrivate));

  Key32 dhEphemeral = VELON_TRY(x25519(ephemeralPrivate, initiation.initiatorEphemeral));
  Key32 dhStatic = VELON_TRY(x25519(ephemeralPrivate, initiation.initiator.bytes));
  // Not unwrapped at once, so that both secrets are wiped before an error returns.
  auto keys = mixResponse(t, out.message.ephemeral, dhEphemeral, dhStatic, psk);
  crypto::wipe(dhEphemeral);
  crypto::wipe(dhStatic);
  if (!keys) return fail(keys.error());
  // An empty plaintext leaves just the 16-byte tag, which shows the initiator that both sides
  // derived the same key.
  VELON_TRY(t.seal(keys->aeadKey, {}, out.message.encryptedNothing));
  // Sealing changed the hash but not the chaining key, so both sides split the same value.
  out.keys = VELON_TRY(splitKeys(t.chainingKey, false));
  return out;
}

Result<SessionKeys> consumeResponse(const Identity& own, const InitiatorState& state, const PresharedKey& psk,
                                    const Response& message) {
  Transcript t;
  t.chainingKey = state.chainingKey;
  t.hash = state.hash;
  // Mirrors createResponse: our ephemeral and then our static key, each with the responder's
  // ephemeral. Swapping the two would change the chain.
  Key32 dhEphemeral = VELON_TRY(x25519(state.ephemeralPrivate, message.ephemeral));
  Key32 dhStatic = VELON_TRY(x25519(own.privateKey.bytes, message.ephemeral));
  auto keys = mixResponse(t, message.ephemeral, dhEphemeral, dhStatic, psk);
  crypto::wipe(dhEphemeral);
  crypto::wipe(dhStatic);
  if (!keys) return fail(keys.error());
  // The plaintext is empty; success is what counts, and no session keys are derived without it.
  VELON_TRY(t.open(keys->aeadKey, message.encryptedNothing));
  return splitKeys(t.chainingKey, true);
}

}  // namespace velon::tunnelnet::wireguard
