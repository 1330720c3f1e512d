#pragma once
// The control-token file: the bearer token of the local control API, readable by the users of
// a shared state directory and by nobody else.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::state {

inline constexpr std::string_view kControlTokenFile = "control-token";
inline constexpr std::string_view kUsersGroup = "Velon Companion Users";

// "Velon Companion hasn't been started yet; ...": no identity (Load) or no token file yet.
extern const Sentinel kNotStarted;

// The token in control-token of dir (empty: the default directory), white space trimmed.
Result<std::string> ReadControlToken(const std::string& dir);

// The error ReadControlToken gives for a failed read of the token file in dir.
Error controlTokenReadError(const std::string& dir, Error cause);

// Replaces control-token in dir with token and a line feed: bits 640 when shared, else 600;
// a shared file then gets its access list (shareWithServiceGroup).
Status writeControlToken(const std::string& dir, std::string_view token, bool shared);

}  // namespace velon::state
