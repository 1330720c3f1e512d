// Relay frames as they arrive over the connection: bytes in pieces into the frame decoder,
// then each payload through the parser of its type. A payload that parses is built again by
// the matching encoder to the same bytes (where one exists).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "support.h"
#include "tunnelnet/derp/frame.h"

using namespace velon;
using namespace velon::tunnelnet;
using namespace velon::tunnelnet::derp;

namespace {

// The input is cut into pieces for one FrameDecoder, and after each piece all finished frames are
// taken out, rebuilt to check their size and passed here. The frame type selects the parser, and a
// payload it rejects is passed over. Server key and restarting payloads are compared only over
// their fixed first part, so bytes after it are allowed.
void parsePayload(const Frame& frame) {
  std::span<const std::uint8_t> payload = frame.payload;
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::ServerKey:
      if (auto key = parseServerKey(payload)) {
        // first() requires that many bytes to be present; a successful parse is what this relies
        // on.
        fuzz::check(std::ranges::equal(serverKeyPayload(*key), payload.first(kServerKeyMagic.size() + kKeySize)),
                    "a server key payload's start is rebuilt");
      }
      break;
    // Both types go through the same parser and encoder, as a key followed by the packet.
    case FrameType::SendPacket:
    case FrameType::RecvPacket:
      if (auto addressed = parseAddressedPacket(payload)) {
        auto again = addressedPayload(addressed->key, addressed->packet);
        fuzz::check(again.has_value() && std::ranges::equal(*again, payload), "an addressed packet is rebuilt");
      }
      break;
    case FrameType::PeerGone:
      // Other accepted lengths are not compared, because the encoder's output is matched only
      // against a payload of a key and one more byte.
      if (auto gone = parsePeerGone(payload); gone && payload.size() == kKeySize + 1) {
        fuzz::check(std::ranges::equal(peerGonePayload(*gone), payload), "a peer-gone payload is rebuilt");
      }
      break;
    case FrameType::Ping:
    case FrameType::Pong:
      if (auto ping = parsePing(payload)) fuzz::check(std::ranges::equal(*ping, payload), "ping data kept");
      break;
    case FrameType::NotePreferred:
      // The encoder is only run here; its result is not compared.
      if (auto preferred = parseNotePreferred(payload)) (void)notePreferredPayload(*preferred);
      break;
    case FrameType::Restarting:
      if (auto restarting = parseRestarting(payload)) {
        fuzz::check(std::ranges::equal(restartingPayload(*restarting), payload.first(8)), "restarting rebuilt");
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  FrameDecoder decoder;
  while (input.remaining_bytes() > 0) {
    // The size is drawn from the same input, so every round uses up at least one byte and the loop
    // ends. ConsumeBytes returns what is left if that is less: with 10 bytes remaining, 2 go to
    // the size and the piece has at most 8.
    auto piece = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 4096));
    decoder.feed(piece);
    // One piece can finish several frames or none, so frames are taken until the decoder has no
    // complete one and needs more bytes.
    for (;;) {
      auto frame = decoder.next();
      if (!frame) return 0;  // failed for good
      if (!*frame) break;
      fuzz::check((*frame)->payload.size() <= kMaxFrameSize, "a frame within the size cap");
      auto encoded = encodeFrame(static_cast<FrameType>((*frame)->type), (*frame)->payload);
      fuzz::check(encoded.size() == kFrameHeaderSize + (*frame)->payload.size(), "a frame is rebuilt");
      parsePayload(**frame);
    }
  }
  return 0;
}
