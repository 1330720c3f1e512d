#pragma once
// The error record through which refusals and failures reach the phone: a machine-readable
// code and a message. It travels inside an ordinary error whose text is the message alone.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::protocol {

inline constexpr std::string_view kCodeUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeExpired = "expired";
inline constexpr std::string_view kCodeDuplicate = "duplicate";
inline constexpr std::string_view kCodeNotPaired = "not_paired";
inline constexpr std::string_view kCodeUnsupportedAction = "unsupported_action";
inline constexpr std::string_view kCodeCommandFailed = "command_failed";

struct Error {
  std::string Code;
  std::string Message;
  friend bool operator==(const Error&, const Error&) = default;
};

// An ordinary error carrying the record; its text is the message.
velon::Error makeError(std::string_view code, std::string message);

// The record inside err (at any depth of wrapping), or "command_failed" with err's text.
Error AsError(const velon::Error& err);

}  // namespace velon::protocol
