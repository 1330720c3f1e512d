/*
 * Derives one to three 32-byte keys by chained HMAC calls; a failure while expanding wipes the
 * outputs and returns the error.
 */
#include "tunnelnet/crypto/kdf.h"

#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::crypto {

namespace {

template <std::size_t N>
Result<std::array<Key32, N>> derive(const Key32& key, Bytes input) {
  static_assert(N >= 1 && N <= 3);
  Hash32 prk = VELON_TRY(hmacBlake2s(key, {input}));
  std::array<Key32, N> out{};
  Status done;
  for (std::size_t i = 0; i < N && done; ++i) {
    const std::uint8_t counter[1] = {static_cast<std::uint8_t>(i + 1)};
    // The first output hashes the counter 1 alone; the second hashes the first output followed by
    // 2, the third the second output followed by 3.
    auto t = i == 0 ? hmacBlake2s(prk, {Bytes(counter)}) : hmacBlake2s(prk, {Bytes(out[i - 1]), Bytes(counter)});
    if (t) {
      out[i] = *t;
    } else {
      done = fail(t.error());
    }
  }
  // Success and failure both pass here, which is why the loop records an error in done instead of
  // returning it.
  wipe(prk);
  if (!done) {
    wipeObject(out);
    return fail(done.error());
  }
  return out;
}

}  // namespace

Result<Key32> kdf1(const Key32& key, Bytes input) { return VELON_TRY(derive<1>(key, input))[0]; }
Result<std::array<Key32, 2>> kdf2(const Key32& key, Bytes input) { return derive<2>(key, input); }
Result<std::array<Key32, 3>> kdf3(const Key32& key, Bytes input) { return derive<3>(key, input); }

}  // namespace velon::tunnelnet::crypto
