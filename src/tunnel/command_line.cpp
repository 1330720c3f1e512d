/*
 * Collects one command line from repeated reads, ending at the first line feed, the end of the
 * stream or the size limit, whichever comes first.
 */
#include "tunnel/command_line.h"

#include <algorithm>
#include <array>

namespace velon::tunnel {

Result<std::string> readCommandLine(const ReadSome& read) {
  std::string line;
  std::array<std::uint8_t, kCommandReadBuffer> buffer;
  while (line.size() < kMaxCommandBytes) {
    // Caps the read at what the limit leaves: with 16000 bytes collected, room is 384, not 4096.
    std::size_t room = std::min(buffer.size(), kMaxCommandBytes - line.size());
    auto got = read(std::span(buffer.data(), room));
    if (!got) {
      if (is(got.error(), kEndOfFile)) return line;
      return std::unexpected(std::move(got).error());
    }
    // A count larger than room is clamped, keeping the iterator inside the buffer.
    auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(*got, room));
    auto feed = std::find(buffer.begin(), end, std::uint8_t{'\n'});
    if (feed != end) {
      line.append(buffer.begin(), feed + 1);  // what follows the line feed is not ours to read
      return line;
    }
    line.append(buffer.begin(), end);
  }
  return line;
}

}  // namespace velon::tunnel
