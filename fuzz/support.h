#pragma once
// What the fuzz targets share: the input as text, and a check that stops the run with a
// message when an invariant fails (libFuzzer keeps the input that did it).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velon::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Aborts with what and the failed condition's text when ok is false.
void check(bool ok, std::string_view what);

}  // namespace velon::fuzz
