// A phone's command line as the tunnel server reads it: the bytes arrive in pieces of the
// sizes the input chooses, the line is cut at its line feed or at the size cap, then decoded.
// A decoded command encodes (as the phone does) to text that decodes to the same command.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "protocol/command.h"
#include "support.h"
#include "tunnel/command_line.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The piece sizes come first, the stream after them.
  std::size_t pieces = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < pieces; ++i) sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 5000));
  std::vector<std::uint8_t> stream = input.ConsumeRemainingBytes<std::uint8_t>();

  std::size_t offset = 0, call = 0;
  auto read = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    fuzz::check(!buffer.empty(), "readCommandLine asks for at least one byte");
    if (offset == stream.size()) return fail(kEndOfFile);
    std::size_t piece = call < sizes.size() ? sizes[call] : buffer.size();
    std::size_t n = std::min({buffer.size(), stream.size() - offset, piece});
    ++call;
    std::memcpy(buffer.data(), stream.data() + offset, n);
    offset += n;
    return n;
  };
  auto line = tunnel::readCommandLine(read);
  if (!line) return 0;
  fuzz::check(line->size() <= tunnel::kMaxCommandBytes, "a line longer than the cap");
  fuzz::check(stream.size() >= line->size() &&
                  (line->empty() || std::memcmp(stream.data(), line->data(), line->size()) == 0),
              "the line is a prefix of the stream");
  auto feed = line->find('\n');
  fuzz::check(feed == std::string::npos || feed + 1 == line->size(), "bytes after the line feed");

  auto command = protocol::decodeCommand(*line);
  if (!command) return 0;
  auto again = protocol::decodeCommand(protocol::encodeCommand(*command));
  fuzz::check(again.has_value(), "an encoded command decodes");
  fuzz::check(*again == *command, "encode and decode keep the command");
  return 0;
}
