/*
 * Advances through the buffer until it is full; an empty buffer succeeds without touching the
 * stream.
 */
#include "net/stream.h"

namespace velon::net {

Status readFull(const Context& ctx, Stream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    std::size_t n = VELON_TRY(stream.readSome(ctx, buffer));
    buffer = buffer.subspan(n);
  }
  return {};
}

}  // namespace velon::net
