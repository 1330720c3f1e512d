/*
 * Seals and opens transport messages under the two keys of one handshake. Sending takes the next
 * counter as nonce and puts it in the header; receiving takes the nonce from the decoded header.
 * Opening checks age and counter limits, then the replay window, then authenticity, so the cheap
 * refusals come before decryption.
 */
#include "tunnelnet/wireguard/session.h"

#include <algorithm>

namespace velon::tunnelnet::wireguard {

Result<std::unique_ptr<Session>> Session::create(SessionKeys& keys, std::uint32_t localIndex,
                                                 std::uint32_t remoteIndex, bool initiator, TimePoint created) {
  auto sender = crypto::ChaChaPoly::create(keys.send);
  auto receiver = crypto::ChaChaPoly::create(keys.receive);
  // Wiped before the results are checked, so a failed creation clears the keys too.
  keys.wipe();
  if (!sender) return fail(sender.error());
  if (!receiver) return fail(receiver.error());
  return std::unique_ptr<Session>(
      new Session(std::move(*sender), std::move(*receiver), localIndex, remoteIndex, initiator, created));
}

Result<std::vector<std::uint8_t>> Session::seal(std::span<const std::uint8_t> packet) {
  // Rounds up to the padding multiple: 20 bytes become 32, 16 stay 16 and 0 stays 0.
  std::size_t padded = (packet.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  std::vector<std::uint8_t> plain(padded, 0);
  std::copy(packet.begin(), packet.end(), plain.begin());
  // Advanced before encrypting, so a failed seal skips a number instead of reusing a nonce.
  std::uint64_t counter = sendCounter_++;
  auto message = encodeTransport({remoteIndex_, counter}, padded + kTagSize);
  VELON_TRY(sender_.seal(crypto::counterNonce(counter), plain, {},
                         std::span(message).subspan(kTransportHeaderSize)));
  return message;
}

std::expected<std::vector<std::uint8_t>, OpenFailure> Session::open(const TransportHeader& header,
                                                                    std::span<const std::uint8_t> message,
                                                                    TimePoint now, const Timers& timers) {
  if (now - created_ >= timers.rejectAfterTime || header.counter >= timers.rejectAfterMessages) {
    return std::unexpected(OpenFailure::Expired);
  }
  if (!replay_.fresh(header.counter)) return std::unexpected(OpenFailure::Replayed);
  auto sealed = message.subspan(kTransportHeaderSize);
  // Relies on the minimum size decodeTransportHeader enforces; a shorter message would make the
  // subtraction wrap.
  std::vector<std::uint8_t> plain(sealed.size() - kTagSize);
  if (!receiver_.open(crypto::counterNonce(header.counter), sealed, {}, plain)) {
    return std::unexpected(OpenFailure::Unauthentic);
  }
  // Recording earlier would let a forged high counter move the window past genuine messages.
  replay_.accept(header.counter);
  return plain;
}

}  // namespace velon::tunnelnet::wireguard
