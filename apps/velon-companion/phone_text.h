#pragma once
// How phones are shown and matched on the command line.

#include <string>
#include <string_view>

#include "state/records.h"

namespace velon::cli {

// The key as `phones` shows it: without "nodekey:", at most 12 characters.
std::string shortKey(std::string_view publicKey);

// One line of `phones`: the name padded to 24 characters, the short key, the pairing time;
// control characters in the name and key escaped.
std::string phoneLine(const state::Client& phone);

// Whether `revoke ARG` means this phone: its name ignoring case, or a prefix of its full or
// short key. An empty argument means no phone.
bool phoneMatches(const state::Client& phone, std::string_view arg);

}  // namespace velon::cli
