#pragma once
// The cryptographically secure random source.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace velon {

Status fillRandom(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> randomBytes(std::size_t count);

}  // namespace velon
