/*
 * Turns hex or plain text from the tests into bytes, throwing when a hex vector has the wrong
 * length so that a mistyped constant cannot pass as data.
 */
#pragma once
// Test vectors are written as hexadecimal text, with any spaces, as the documents print them.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velon::tunnelnet::testing {

inline std::vector<std::uint8_t> hexBytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Separators go before digits are paired, so "0a:ff 1" leaves five digits and throws, while
    // "0a:ff" gives two bytes.
    if (c != ' ' && c != '\n' && c != ':') digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hexArray(std::string_view text) {
  auto bytes = hexBytes(text);
  // For a constant at namespace scope this throws during static initialization, which ends the
  // test program before any test runs.
  if (bytes.size() != N) throw std::invalid_argument("wrong hex length");
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i];
  return out;
}

inline std::vector<std::uint8_t> textBytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace velon::tunnelnet::testing
