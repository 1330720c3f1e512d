#pragma once
// Values the state tests share: an identity's keys, a control token, phones' public keys and
// the texts the store answers with.

#include <string>
#include <string_view>

#include "base/time.h"

namespace velon::state::testing {

inline constexpr std::string_view kNodeKey =
    "privkey:08a9c4f1e0b7d6c5a4938271605f4e3d2c1b0a99887766554433221100ffee60";
inline constexpr std::string_view kPresharedKey =
    "psk:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
inline constexpr std::string_view kNotStartedText =
    "Velon Companion hasn't been started yet; install it with sudo velon-companion service install";

// Phone A with an extra key, phone B, phone C; in this order when sorted.
inline const std::string kPhoneA = "nodekey:" + std::string(64, '1');
inline const std::string kPhoneA2 = "nodekey:" + std::string(64, '2');
inline const std::string kPhoneB = "nodekey:" + std::string(64, '3');
inline const std::string kPhoneC = "nodekey:" + std::string(64, '4');

inline Time at(std::string_view rfc3339) { return parseRfc3339(rfc3339).value(); }

}  // namespace velon::state::testing
