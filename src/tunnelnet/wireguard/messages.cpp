/*
 * Converts the wire messages between structs and bytes. Each decoder checks length and type once,
 * then lets a Reader walk the fields from front to back; each encoder sizes a Writer for the whole
 * message and writes the fields in the same order. A changed field therefore has to change in both
 * functions of a pair and in the size constant. The mac helpers count from the end of the message,
 * so one set serves initiation and response alike.
 */
#include "tunnelnet/wireguard/messages.h"

#include <algorithm>

namespace velon::tunnelnet::wireguard {

namespace {

// The buffer gets its final size up front, filled with zeros, and writes are not bounds-checked.
// The size given must cover every write that follows; bytes not written stay zero.
class Writer {
 public:
  explicit Writer(std::size_t size) : bytes_(size) {}
  void u8(std::uint8_t v) { bytes_[at_++] = v; }
  void u32(std::uint32_t v) {
    // Shifting puts the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void header(MessageType type) {
    u8(static_cast<std::uint8_t>(type));
    u8(0);
    u8(0);
    u8(0);
  }
  template <std::size_t N>
  void raw(const std::array<std::uint8_t, N>& a) {
    std::copy(a.begin(), a.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += N;
  }
  // Moves the buffer out, so nothing may be written through this Writer afterwards.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Starts at offset 4, behind the type byte and the three zeros. Reads are not bounds-checked, so a
// decoder must check the length before its first read.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes), at_(4) {}
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_++]) << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    // Widened before the shift, because shifting a promoted int by 32 or more is undefined.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes_[at_++]) << (8 * i);
    return v;
  }
  template <std::size_t N>
  void raw(std::array<std::uint8_t, N>& a) {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), N, a.begin());
    at_ += N;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
};

// A malformed header gives an empty optional, which equals no type, so it is refused here too.
bool hasType(std::span<const std::uint8_t> message, MessageType type) {
  return messageType(message) == type;
}

}  // namespace

std::optional<MessageType> messageType(std::span<const std::uint8_t> message) {
  // The length test comes first; the indexing after it relies on at least four bytes.
  if (message.size() < 4 || message[1] != 0 || message[2] != 0 || message[3] != 0) return std::nullopt;
  // Keeps the cast below within the named enumerators: 0 and 5 are refused.
  if (message[0] < 1 || message[0] > 4) return std::nullopt;
  return static_cast<MessageType>(message[0]);
}

std::optional<Initiation> decodeInitiation(std::span<const std::uint8_t> message) {
  // The fields add up to the exact size: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148.
  if (message.size() != kInitiationSize || !hasType(message, MessageType::Initiation)) return std::nullopt;
  Reader r(message);
  Initiation m;
  m.sender = r.u32();
  r.raw(m.ephemeral);
  r.raw(m.encryptedStatic);
  r.raw(m.encryptedTimestamp);
  r.raw(m.mac1);
  r.raw(m.mac2);
  return m;
}

std::optional<Response> decodeResponse(std::span<const std::uint8_t> message) {
  // Here 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92.
  if (message.size() != kResponseSize || !hasType(message, MessageType::Response)) return std::nullopt;
  Reader r(message);
  Response m;
  m.sender = r.u32();
  m.receiver = r.u32();
  r.raw(m.ephemeral);
  r.raw(m.encryptedNothing);
  r.raw(m.mac1);
  r.raw(m.mac2);
  return m;
}

std::optional<CookieReply> decodeCookieReply(std::span<const std::uint8_t> message) {
  // No macs in this one: 4 + 4 + 24 + 32 = 64.
  if (message.size() != kCookieReplySize || !hasType(message, MessageType::CookieReply)) return std::nullopt;
  Reader r(message);
  CookieReply m;
  m.receiver = r.u32();
  r.raw(m.nonce);
  r.raw(m.encryptedCookie);
  return m;
}

std::optional<TransportHeader> decodeTransportHeader(std::span<const std::uint8_t> message) {
  // The sealed part varies in length, so this is a range: 32 bytes (header and tag only) up to
  // 65568. The payload itself is left for the caller to open.
  if (message.size() < kTransportMinSize || message.size() > kTransportMaxSize ||
      !hasType(message, MessageType::Transport)) {
    return std::nullopt;
  }
  Reader r(message);
  TransportHeader h;
  h.receiver = r.u32();
  h.counter = r.u64();
  return h;
}

std::vector<std::uint8_t> encode(const Initiation& m) {
  Writer w(kInitiationSize);
  w.header(MessageType::Initiation);
  w.u32(m.sender);
  w.raw(m.ephemeral);
  w.raw(m.encryptedStatic);
  w.raw(m.encryptedTimestamp);
  w.raw(m.mac1);
  w.raw(m.mac2);
  return w.take();
}

std::vector<std::uint8_t> encode(const Response& m) {
  Writer w(kResponseSize);
  w.header(MessageType::Response);
  w.u32(m.sender);
  w.u32(m.receiver);
  w.raw(m.ephemeral);
  w.raw(m.encryptedNothing);
  w.raw(m.mac1);
  w.raw(m.mac2);
  return w.take();
}

std::vector<std::uint8_t> encode(const CookieReply& m) {
  Writer w(kCookieReplySize);
  w.header(MessageType::CookieReply);
  w.u32(m.receiver);
  w.raw(m.nonce);
  w.raw(m.encryptedCookie);
  return w.take();
}

// The sealed part is returned as zeros; Session::seal encrypts into it from offset 16, just behind
// the type, receiver and counter (4 + 4 + 8).
std::vector<std::uint8_t> encodeTransport(const TransportHeader& header, std::size_t sealedSize) {
  Writer w(kTransportHeaderSize + sealedSize);
  w.header(MessageType::Transport);
  w.u32(header.receiver);
  w.u64(header.counter);
  return w.take();
}

Mac16 readMac1(std::span<const std::uint8_t> message) {
  Mac16 mac{};
  // Bytes 116 to 131 of an initiation. The message must hold at least kMacsSize bytes, as the
  // length is not checked here.
  std::copy_n(message.end() - kMacsSize, mac.size(), mac.begin());
  return mac;
}

Mac16 readMac2(std::span<const std::uint8_t> message) {
  Mac16 mac{};
  std::copy_n(message.end() - kMacsSize / 2, mac.size(), mac.begin());
  return mac;
}

void writeMac1(std::span<std::uint8_t> message, const Mac16& mac) {
  // Write this before computing mac2, since mac2Input includes the mac1 bytes.
  std::copy(mac.begin(), mac.end(), message.end() - kMacsSize);
}

void writeMac2(std::span<std::uint8_t> message, const Mac16& mac) {
  std::copy(mac.begin(), mac.end(), message.end() - kMacsSize / 2);
}

}  // namespace velon::tunnelnet::wireguard
