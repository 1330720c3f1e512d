// The four WireGuard messages as they arrive from the relay. A message that decodes encodes
// to the same bytes.

#include <algorithm>

#include "support.h"
#include "tunnelnet/wireguard/messages.h"

using namespace velon;
using namespace velon::tunnelnet::wireguard;

namespace {

// An empty optional means the decoder refused the bytes, which is an acceptable outcome, so only
// accepted input is compared. The comparison covers length as well as content: a decoder that
// ignored extra bytes at the end would fail here.
template <class Message>
void roundTrip(std::span<const std::uint8_t> bytes, const std::optional<Message>& message) {
  if (!message) return;
  auto encoded = encode(*message);
  fuzz::check(std::ranges::equal(encoded, bytes), "a decoded message encodes to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto type = messageType(bytes);
  if (!type) return 0;
  switch (*type) {
    case MessageType::Initiation: roundTrip(bytes, decodeInitiation(bytes)); break;
    case MessageType::Response: roundTrip(bytes, decodeResponse(bytes)); break;
    case MessageType::CookieReply: roundTrip(bytes, decodeCookieReply(bytes)); break;
    case MessageType::Transport: {
      auto header = decodeTransportHeader(bytes);
      if (!header) break;
      fuzz::check(size >= kTransportMinSize && size <= kTransportMaxSize, "a transport message's size");
      // The encoder receives only the length of what follows the header, not its bytes, so the
      // comparison below stops after kTransportHeaderSize bytes.
      auto encoded = encodeTransport(*header, size - kTransportHeaderSize);
      fuzz::check(std::equal(encoded.begin(), encoded.begin() + kTransportHeaderSize, bytes.begin()),
                  "a transport header encodes to its bytes");
      break;
    }
  }
  // This part runs whether or not the decoding above succeeded, so the size is tested again before
  // the macs are read.
  if (*type != MessageType::Transport && size >= kMacsSize) {
    fuzz::check(mac1Input(bytes).size() + kMacsSize == size, "mac1 covers all before it");
    (void)readMac1(bytes);
    (void)readMac2(bytes);
  }
  return 0;
}
