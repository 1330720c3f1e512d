#pragma once
// URL-safe Base64 without padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon {

std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
std::string base64UrlEncode(std::string_view bytes);
// Rejects padding, characters outside the alphabet and impossible lengths.
Result<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

}  // namespace velon
