#pragma once
// The framing of one exchange: a phone sends one command line; only the bytes up to and
// including the first line feed count, and at most kMaxCommandBytes of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace velon::tunnel {

// Longer lines are cut here, so the JSON of a command must lie within this many bytes.
inline constexpr std::size_t kMaxCommandBytes = 16384;
inline constexpr std::size_t kCommandReadBuffer = 4096;

// Reads at least one byte into the buffer, kEndOfFile once the sender has closed its side.
using ReadSome = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// The line with its line feed; what arrived before the end of the stream when the sender
// closed without one; the first kMaxCommandBytes bytes when the line is longer. Read errors
// other than the end of the stream are returned.
Result<std::string> readCommandLine(const ReadSome& read);

}  // namespace velon::tunnel
